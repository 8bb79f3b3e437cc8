/*
 * Drives perform() against scripted RawServer instances on the loopback address and checks both
 * what goes out on the wire and what comes back. Each server is built first with the raw reply
 * texts it is to give, because the call's URL is taken from its port. perform() returns either an
 * HttpReply or an HttpFailure; reply_of() and failure_of() unwrap the expected side and record a
 * test failure for the other. The requests the server recorded are then compared, byte for byte
 * where field order matters. Tests that need no exchange call host_field_for() or ca_bundle_pem()
 * directly.
 */
#include "platform/http_client.h"

#include "net_test_support.h"
#include "platform/host_addresses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

using namespace tolvane::platform;
using tolvane::test::RawServer;

namespace {

// ADD_FAILURE records the error without stopping the test, so an empty reply is returned and the
// caller's own comparisons still run. Looking for the failure first also keeps std::get from
// throwing bad_variant_access, which would hide the description.
HttpReply reply_of(const std::variant<HttpReply, HttpFailure>& r) {
    if (const auto* f = std::get_if<HttpFailure>(&r)) {
        ADD_FAILURE() << "unexpected failure: " << f->description;
        return {};
    }
    return std::get<HttpReply>(r);
}

// The placeholder has kind Other, which many callers expect, so their comparison can still pass on
// it. The test fails all the same, through the ADD_FAILURE recorded here.
HttpFailure failure_of(const std::variant<HttpReply, HttpFailure>& r) {
    if (const auto* reply = std::get_if<HttpReply>(&r)) {
        ADD_FAILURE() << "unexpected reply with status " << reply->status;
        return {HttpFailureKind::Other, "<no failure>", false};
    }
    return std::get<HttpFailure>(r);
}

// Content-Length is worked out from the body, so the reply is complete as it stands. Tests that
// need a wrong or missing length write their reply text by hand.
std::string reply_200(const std::string& body, const std::string& type = "text/plain") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The reason phrase is the same for each status, so only the number can steer the client. The
// location may be a path or an absolute URL.
std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

// The caller lists Content-Type before User-Agent, yet the expected text has User-Agent in its
// fixed place among the defaults and Content-Type after them. So a caller's field replaces a
// default of the same name where it stands, and other fields follow.
TEST(HttpClient, PostSendsExactlyTheseFieldsInThisOrder) {
    RawServer server({reply_200("ok")});
    HttpCall call;
    call.method = "POST";
    call.url = server.base_url() + "/api/servers/check_client";
    call.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Agent/1"}};
    call.body = R"({"a": "\u00e9"})";
    EXPECT_EQ(reply_of(perform(call)).body, "ok");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "POST /api/servers/check_client HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
              "User-Agent: Agent/1\r\n"
              "Accept-Encoding: gzip, deflate\r\n"
              "Accept: */*\r\n"
              "Connection: keep-alive\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 15\r\n"
              "\r\n"
              R"({"a": "\u00e9"})");
}

// With no method, fields or body set, the call goes out as GET, and neither Content-Type nor
// Content-Length may appear. A URL without a path asks for "/".
TEST(HttpClient, GetCarriesOnlyTheDefaults) {
    RawServer server({reply_200("ok")});
    HttpCall call;
    call.url = server.base_url();
    EXPECT_EQ(reply_of(perform(call)).body, "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "GET / HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
              "User-Agent: " + std::string(k_default_user_agent) + "\r\n"
              "Accept-Encoding: gzip, deflate\r\n"
              "Accept: */*\r\n"
              "Connection: keep-alive\r\n"
              "\r\n");
}

TEST(HttpClient, HostFieldLeavesOutTheSchemeDefaultPort) {
    // The port is dropped only when it is the default of the URL's own scheme: 443 goes for https,
    // but 80 stays there. Host names are lowered, IPv6 addresses keep their brackets, and a URL
    // that is no http or https one gives an empty string.
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://example.org/x", "example.org"},
        {"http://example.org:80/x", "example.org"},
        {"https://example.org:443/x", "example.org"},
        {"https://example.org:80/x", "example.org:80"},
        {"http://Example.ORG:8080", "example.org:8080"},
        {"http://[::1]:8080/", "[::1]:8080"},
        {"ftp://example.org/", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(host_field_for(c.url), c.host) << c.url;
}

TEST(HttpClient, RedirectsTurnPostIntoGetExceptFor307And308) {
    // keeps_body covers the body and its Content-Type together: a redirect that turns the POST
    // into a GET has to drop both, while 307 and 308 repeat both.
    struct Case {
        int status;
        const char* second_line;
        bool keeps_body;
    } cases[] = {
        {301, "GET /next HTTP/1.1", false},
        {302, "GET /next HTTP/1.1", false},
        {303, "GET /next HTTP/1.1", false},
        {307, "POST /next HTTP/1.1", true},
        {308, "POST /next HTTP/1.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RawServer server({redirect(c.status, "/next"), reply_200("final")});
        HttpCall call;
        call.method = "POST";
        call.url = server.base_url() + "/first";
        call.headers = {{"Content-Type", "application/json"}};
        call.body = "{}";
        auto reply = reply_of(perform(call));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "final");
        auto requests = server.requests();
        // Must be an ASSERT: the lines below index requests[1], which does not exist if the
        // redirect was not followed.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(requests[1].starts_with(c.second_line)) << requests[1];
        // Host is right on the second hop too.
        EXPECT_NE(requests[1].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(requests[1].find("Content-Type") != std::string::npos, c.keeps_body);
        // The empty line followed by "{}" at the very end shows that the body was sent again on
        // the second hop, after a complete head.
        EXPECT_EQ(requests[1].ends_with("\r\n\r\n{}"), c.keeps_body);
    }
}

TEST(HttpClient, AbsoluteRedirectToAnotherServerGetsItsOwnHost) {
    // The target server has to exist first, since its port goes into the Location that the other
    // server sends. Both share one address, so only the port in Host tells whether the field was
    // built anew for the second hop.
    RawServer second({reply_200("there")});
    RawServer first({redirect(302, second.base_url() + "/x")});
    HttpCall call;
    call.url = first.base_url();
    EXPECT_EQ(reply_of(perform(call)).body, "there");
    auto requests = second.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(second.port()) + "\r\n"),
              std::string::npos);
}

TEST(HttpClient, RedirectLimitIsEnforced) {
    {
        // Three redirects with a limit of 3 are still followed: the first request and three hops
        // make four requests, and the fourth gets the final reply.
        std::vector<std::string> replies(3, redirect(302, "/again"));
        replies.push_back(reply_200("end"));
        RawServer server(replies);
        HttpCall call;
        call.url = server.base_url();
        call.max_redirects = 3;
        EXPECT_EQ(reply_of(perform(call)).body, "end");
    }
    {
        // One redirect more than the limit. The fourth request is still sent, and its 302 is what
        // ends the call, hence four recorded requests and not three.
        RawServer server(std::vector<std::string>(4, redirect(302, "/again")));
        HttpCall call;
        call.url = server.base_url();
        call.max_redirects = 3;
        auto f = failure_of(perform(call));
        EXPECT_EQ(f.kind, HttpFailureKind::Other);
        EXPECT_NE(f.description.find("redirects"), std::string::npos);
        EXPECT_EQ(server.requests().size(), 4u);
    }
}

TEST(HttpClient, FailureKinds) {
    // head_received tells a failure before the end of the reply head from one after it. For
    // example, "body cut short" promises 10 bytes and delivers 3 after a whole head, so it is
    // true; "head cut short" breaks off inside a field name, so it is false.
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        HttpFailureKind kind;
        bool head_received;  // a whole head, up to its empty line
    } cases[] = {
        {"closed without a reply", {""}, HttpFailureKind::Other, false},
        {"not HTTP", {"garbage garbage\r\n\r\n"}, HttpFailureKind::Other, false},
        {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc"},
         HttpFailureKind::Other, true},
        {"bad gzip", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope"},
         HttpFailureKind::Other, true},
        {"stall", {"<stall>"}, HttpFailureKind::Timeout, false},
        {"stall after the status line", {"HTTP/1.1 200 OK\r\n<stall>"}, HttpFailureKind::Timeout, false},
        {"stall in the body", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc<stall>"}, HttpFailureKind::Timeout,
         true},
        {"head cut short", {"HTTP/1.1 200 OK\r\nContent-Len"}, HttpFailureKind::Other, false},
        {"header line without a colon", {"HTTP/1.1 200 OK\r\nx\r\n\r\n"}, HttpFailureKind::Other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.replies);
        HttpCall call;
        call.url = server.base_url();
        // Short enough to keep the stall cases quick. The five-second bound at the end of the loop
        // shows that this limit, not some longer one, ended the wait.
        call.stall_timeout_ms = 500;
        auto start = std::chrono::steady_clock::now();
        auto f = failure_of(perform(call));
        EXPECT_EQ(f.kind, c.kind) << f.description;
        EXPECT_EQ(f.head_received, c.head_received) << f.description;
        EXPECT_FALSE(f.description.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(HttpClient, CannotConnect) {
    // Two ways to fail before any connection exists: a port that refuses, and a name under
    // .invalid, a top-level domain reserved so that it does not resolve. Both have to give the
    // same kind.
    for (std::string url : {"http://127.0.0.1:" + std::to_string(tolvane::test::refused_port()) + "/",
                            std::string("http://gateway.tolvane.invalid/")}) {
        HttpCall call;
        call.url = url;
        auto f = failure_of(perform(call));
        EXPECT_EQ(f.kind, HttpFailureKind::CannotConnect) << url << ": " << f.description;
    }
}

// The connect limit covers connecting alone: a slow name look-up does not
// count, and each address the name has gets the limit of its own.
TEST(HttpClient, ConnectLimitLeavesOutTheNameLookUp) {
    struct Case {
        const char* name;
        Resolver resolver;
        bool connects;
    } cases[] = {
        {"slow look-up",
         [](const std::string&) {
             // Twice the connect limit of 300 ms set below. If the look-up counted against that
             // limit, this case would fail to connect.
             std::this_thread::sleep_for(std::chrono::milliseconds(600));
             return HostAddresses{{"127.0.0.1"}, ""};
         },
         true},
        // Nothing listens on 127.0.0.2 at that port: refused, then the next.
        {"first address refuses", [](const std::string&) { return HostAddresses{{"127.0.0.2", "127.0.0.1"}, ""}; },
         true},
        {"no address", [](const std::string&) { return HostAddresses{{}, "Name or service not known"}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server({reply_200("ok")});
        set_resolver(c.resolver);
        HttpCall call;
        call.url = "http://echo.test:" + std::to_string(server.port()) + "/";
        call.connect_timeout_ms = 300;
        auto result = perform(call);
        // Put back before anything is checked, because a failing ASSERT leaves the test at once
        // and the case's resolver would then stay set for later tests.
        set_resolver(nullptr);
        if (c.connects) {
            EXPECT_EQ(reply_of(result).body, "ok");
            ASSERT_EQ(server.requests().size(), 1U);
            // Host carries the name from the URL, not the address the resolver gave for it.
            EXPECT_NE(server.requests()[0].find("\r\nHost: echo.test:" + std::to_string(server.port()) + "\r\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(failure_of(result).kind, HttpFailureKind::CannotConnect);
        }
    }
}

TEST(HttpClient, InvalidUrlsAndFieldsFailWithoutSending) {
    // In turn a scheme other than http and https, a URL without a host, and text that is no URL.
    // They count as Other and not as CannotConnect, since no connection is tried.
    for (const char* url : {"ftp://127.0.0.1/", "http://", "::"}) {
        HttpCall call;
        call.url = url;
        EXPECT_EQ(failure_of(perform(call)).kind, HttpFailureKind::Other) << url;
    }
    RawServer server({reply_200("x")});
    HttpCall call;
    call.url = server.base_url();
    // The line break inside the value would end this field and start a second one. The call has to
    // fail as a whole, and the empty request list shows that no part of it was sent.
    call.headers = {{"X-Evil", "a\r\nInjected: yes"}};
    EXPECT_EQ(failure_of(perform(call)).kind, HttpFailureKind::Other);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, DecodesGzipAndDeflate) {
    // "hello" compressed by gzip and by zlib (deflate as HTTP means it).
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00"
                         "\x00\x00",
                         25);
    // The explicit lengths here and above are needed because the data holds zero bytes, at which a
    // plain C string would end.
    const std::string zl("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
    for (const auto& [coding, data] : {std::pair{"gzip", gz}, std::pair{"deflate", zl}}) {
        RawServer server({"HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) +
                          "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data});
        HttpCall call;
        call.url = server.base_url();
        EXPECT_EQ(reply_of(perform(call)).body, "hello") << coding;
    }
}

TEST(HttpClient, OversizedBodyIsAFailure) {
    RawServer server({reply_200(std::string(100, 'x'))});
    HttpCall call;
    call.url = server.base_url();
    // The body has 100 bytes, ten times the limit. The call fails rather than handing back the
    // first 10 bytes as if they were the whole.
    call.max_body_bytes = 10;
    EXPECT_EQ(failure_of(perform(call)).kind, HttpFailureKind::Other);
}

TEST(HttpClient, EmbeddedBundleHoldsPublicRoots) {
    // Looks only for the marker that opens a PEM certificate, so it shows the bundle is not empty
    // but does not check any certificate in it.
    std::string pem = ca_bundle_pem();
    EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}
