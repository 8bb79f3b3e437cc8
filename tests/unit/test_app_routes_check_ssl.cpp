/*
 * Calls the /check_ssl handler directly with hand-built requests, against loopback servers that
 * either speak TLS or offer no certificate. call passes the query raw, because splitting and
 * decoding it is part of what is tested. The JSON answer repeats domain and port, and exec_status
 * and expired_days tell how the check went.
 */
#include "app/routes/handlers.h"

#include "loopback_tls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

using nlohmann::json;
using tolvane::app::get_ssl;
using tolvane::app::Request;
using tolvane::app::Response;
using tolvane::testing::LoopbackServer;
using tolvane::testing::Serve;

namespace {

Response call(const std::string& query) {
    Request request;
    request.method = "GET";
    request.path = "/check_ssl";
    request.target = query.empty() ? "/check_ssl" : "/check_ssl?" + query;
    request.query = query;
    return get_ssl(request);
}

TEST(CheckSslRoute, AnswersTheResultForTheFirstQueryValues) {
    // 30.5 days of validity: 2635200 seconds hold 30 whole days, and the spare half day keeps the
    // count from slipping to 29 while the test runs.
    LoopbackServer server(Serve::Tls, 30L * 86400 + 43200);
    const std::string port = std::to_string(server.port());
    Response r = call("domain=127.0.0.1&port=" + port + "&domain=example.invalid&port=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"domain":"127.0.0.1","exec_status":0,"expired_days":"30","port":")" + port +
                          "\"}\n");
}

TEST(CheckSslRoute, WithoutQueryPassesEmptyDomainAndNumber443) {
    json body = json::parse(call("").body);
    EXPECT_EQ(body["domain"], "");
    // The default port is a JSON number, while a port from the query comes back as text.
    EXPECT_EQ(body["port"], 443);
    EXPECT_TRUE(body["port"].is_number_integer());
}

TEST(CheckSslRoute, EmptyPortIsPassedAsEmptyText) {
    // A port that is present but empty does not fall back to 443.
    json body = json::parse(call("domain=127.0.0.1&port=").body);
    EXPECT_EQ(body["port"], "");
    EXPECT_EQ(body["exec_status"], 1);
    EXPECT_TRUE(body["expired_days"].is_null());
}

TEST(CheckSslRoute, DomainIsPercentAndPlusDecoded) {
    json body = json::parse(call("domain=a+b%27%3B%24(id)&port=1").body);
    EXPECT_EQ(body["domain"], "a b';$(id)");
    EXPECT_EQ(body["port"], "1");
    EXPECT_TRUE(body["expired_days"].is_null());
}

// A server that gives no certificate answers status 200 with expired_days
// null, written as JSON null.
TEST(CheckSslRoute, NoCertificateAnswersNullDays) {
    LoopbackServer server(Serve::Plain);
    const std::string port = std::to_string(server.port());
    Response r = call("domain=127.0.0.1&port=" + port);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"domain":"127.0.0.1","exec_status":1,"expired_days":null,"port":")" + port +
                          "\"}\n");
}

}  // namespace
