/*
 * Covers the path of a gateway call: writing the JSON request body, sending it, reading the reply
 * and checking that a text is JSON. http_request reports its failures as fixed reply strings and
 * prints descriptions to stdout, so the tests capture both. The HTTP tests talk to local server
 * processes, steered by arguments or a script file, and read back their records to see what was
 * really sent. The certificate test changes process-wide settings and the resolver, and has to put
 * both back.
 */
#include "model/common.h"

#include "fixture_tree.h"
#include "net_test_support.h"
#include "platform/host_addresses.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using namespace tolvane::model;
using tolvane::test::GatewayProcess;
using tolvane::test::ScopedEnv;
using tolvane::testing::FixtureTree;
using Json = nlohmann::ordered_json;

namespace {

// Pairs the returned text with what was printed, because failures with the same returned text
// differ only in the printed description.
struct Outcome {
    std::string result;
    std::string printed;
};

// Must not be called while another stdout capture is open: GoogleTest allows one at a time. The
// request runs before the capture is read, so its output is complete.
Outcome call_gateway(const std::string& url, const Json& param) {
    testing::internal::CaptureStdout();
    std::string result = http_request(url, param);
    return {result, testing::internal::GetCapturedStdout()};
}

// An ordered object keeps its keys in insertion order; the tests compare the body byte by byte, so
// reordering these lines changes the expected text.
Json enrolment(const std::string& hostname = "host-1") {
    Json p = Json::object();
    p["uuid"] = "u-1";
    p["hostname"] = hostname;
    p["secretkey"] = "";
    return p;
}

// Records hold headers as name and value pairs. The first exact match wins, upper and lower case
// included, and the placeholder tells a header that was not sent from one sent empty.
std::string header_of(const nlohmann::json& record, const std::string& name) {
    for (const auto& h : record["headers"]) {
        if (h[0] == name) return h[1];
    }
    return "<none>";
}

std::string write_script(const FixtureTree& dir, const nlohmann::json& script) {
    auto path = std::filesystem::path(dir.root()) / "script.json";
    // The stream is a temporary, so the file is complete and closed when the statement ends. Tests
    // overwrite it to change what a running gateway answers.
    std::ofstream(path) << script.dump();
    return path.string();
}

}  // namespace

// ---- request body ---------------------------------------------------------

TEST(RequestBody, Form) {
    struct Case {
        Json value;
        std::string body;
    } cases[] = {
        {enrolment(), R"({"uuid": "u-1", "hostname": "host-1", "secretkey": ""})"},
        {Json::object(), "{}"},
        {Json::parse(R"({"z": 1, "a": 2, "m": 3})"), R"({"z": 1, "a": 2, "m": 3})"},
        {Json("caf\xc3\xa9"), R"("caf\u00e9")"},
        {Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        {Json("\xe2\x82\xac"), R"("\u20ac")"},
        {Json("q\" b\\ s/ \b\f\n\r\t \x01 \x7f"), R"("q\" b\\ s/ \b\f\n\r\t \u0001 \u007f")"},
        {Json::parse(R"([1, -2, true, false, null, [], {"k": [{}]}])"),
         R"([1, -2, true, false, null, [], {"k": [{}]}])"},
        {Json(18446744073709551615ull), "18446744073709551615"},
        {Json(1.0), "1.0"},
        {Json(-0.0), "-0.0"},
        {Json(2.5), "2.5"},
        {Json(0.1), "0.1"},
        {Json(0.0001), "0.0001"},
        {Json(0.00001), "1e-05"},
        {Json(1e15), "1000000000000000.0"},
        {Json(1e16), "1e+16"},
        {Json(1.5e300), "1.5e+300"},
        {Json(123456.789), "123456.789"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_body(c.value), c.body);
}

TEST(RequestBody, RefusesWhatJsonCannotHold) {
    EXPECT_THROW(request_body(Json(std::numeric_limits<double>::quiet_NaN())), std::domain_error);
    EXPECT_THROW(request_body(Json::binary({1, 2})), std::domain_error);
    Json bad = Json::object();
    // The number sits inside an array inside an object, so checking only the outermost value would
    // miss it.
    bad["x"] = Json::array({std::numeric_limits<double>::infinity()});
    EXPECT_THROW(request_body(bad), std::domain_error);
    EXPECT_THROW(request_body(Json(std::string("a\xff"))), std::domain_error);
    // These are the first two bytes of the three-byte euro sign, a sequence cut short rather than
    // a byte that is never valid.
    EXPECT_THROW(request_body(Json(std::string("\xe2\x82"))), std::domain_error);
}

TEST(RequestBody, DeepNestingDoesNotRecurse) {
    Json deep = Json::array();
    Json* cur = &deep;
    for (int i = 0; i < 100000; ++i) {
        // Each array gets its one element before cur moves into it and is not touched again, so no
        // later push_back can move the element cur points to.
        cur->push_back(Json::array());
        cur = &(*cur)[0];
    }
    std::string body = request_body(deep);
    // The outer array and 100000 nested ones make 100001 pairs of brackets, 200002 characters.
    EXPECT_EQ(body.size(), 200002u);
}

// ---- is_json ----------------------------------------------------------------

TEST(IsJson, Table) {
    // The accepted set is wider than strict JSON: NaN, Infinity and -Infinity pass in exactly this
    // spelling, and so do duplicate keys and an escaped lone surrogate. A byte order mark, a form
    // feed as blank space, raw control characters in strings and invalid UTF-8 are refused.
    struct Case {
        // A std::string rather than a char pointer, so that the case with a NUL inside the quotes
        // keeps its full five bytes.
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"code":0,"data":""})", true},
        {" 1 ", true},
        {"\t\r\n-1.5e+10\n", true},
        {"null", true},
        {"true", true},
        {"NaN", true},
        {"Infinity", true},
        {"-Infinity", true},
        {R"([NaN, -Infinity, {"a": Infinity}])", true},
        {R"({"a": 1, "a": 2})", true},
        {R"("\u00e9 \ud800 \/ caf\u00E9")", true},
        {"\"caf\xc3\xa9\"", true},
        {"[]", true},
        {"0", true},
        {"", false},
        {"   ", false},
        {"{", false},
        {"[] x", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{\"a\" 1}", false},
        {"{1: 2}", false},
        {"\xef\xbb\xbf{}", false},
        {"\"a\nb\"", false},
        {std::string("\"a\0b\"", 5), false},
        {"\"bad \\x escape\"", false},
        {"\"\\u12g4\"", false},
        {"\"open", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"+1", false},
        {"-", false},
        {"nan", false},
        {"-NaN", false},
        {"tru", false},
        {"\f1", false},
        {"\"\xff\"", false},
        {"[1] [2]", false},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        bool ok = is_json(c.text);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << c.text;
        // A refusal prints exactly one line and an accepted text prints nothing.
        EXPECT_EQ(printed, c.ok ? "" : "json error\n") << c.text;
    }
}

// A parser that called itself for each level could exhaust the stack at 100000 levels. The run of
// opening braces already fails at its second character, since a key must be a string.
TEST(IsJson, DeepNestingAnswersWithoutCrashing) {
    // The capture only keeps the refusal messages out of the test output; its text is dropped at
    // the end.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(is_json(std::string(100000, '[')));
    EXPECT_TRUE(is_json(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_FALSE(is_json(std::string(100000, '{')));
    testing::internal::GetCapturedStdout();
}

// ---- small helpers ------------------------------------------------------------

TEST(Common, BuildDataKeepsCodeThenMessage) {
    // Comparing the dumped text rather than the object makes the key order part of the check. The
    // code may be a string as well as a number.
    EXPECT_EQ(build_data(0, "no").dump(), R"({"code":0,"message":"no"})");
    EXPECT_EQ(build_data("z", Json::array({1})).dump(), R"({"code":"z","message":[1]})");
}

TEST(Common, Md5OfBytes) {
    EXPECT_EQ(get_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(get_md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The explicit length keeps the NUL, so a digest that stopped there would be that of a single
    // a.
    EXPECT_EQ(get_md5(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

// ---- the gateway request ---------------------------------------------------------

TEST(HttpRequest, SendsTheEscapedBodyWithTheFixedFields) {
    FixtureTree dir;
    GatewayProcess gw(std::filesystem::path(dir.root()), {"--data", "k-123"});
    auto out = call_gateway(gw.url(), enrolment("h\xc3\xa9st"));
    EXPECT_EQ(out.result, R"({"code": 1, "data": "k-123"})");
    EXPECT_EQ(out.printed, "");

    auto records = gw.records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/servers/check_client");
    const std::string body = R"({"uuid": "u-1", "hostname": "h\u00e9st", "secretkey": ""})";
    EXPECT_EQ(r["body"], body);
    nlohmann::json expected = nlohmann::json::array({
        {"Host", gw.base_url().substr(7)},
        {"User-Agent", k_gateway_user_agent},
        {"Accept-Encoding", "gzip, deflate"},
        {"Accept", "*/*"},
        {"Connection", "keep-alive"},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(body.size())},
    });
    EXPECT_EQ(r["headers"], expected);
}

TEST(HttpRequest, RepliesByStatusAndType) {
    FixtureTree dir;
    // The script path is handed over before the file exists. Each case below writes it just before
    // its request, so one gateway process serves the whole table.
    GatewayProcess gw(std::filesystem::path(dir.root()), {"--script", (std::filesystem::path(dir.root()) / "script.json").string()});
    // An empty 200 reply is passed on as it is, while the 500 and 404 replies are replaced by a
    // fixed JSON text even when they carry a body. Text comes back as UTF-8 whatever the charset:
    // the byte e9 read as Latin-1 becomes c3 a9, and an undecodable byte becomes U+FFFD.
    struct Case {
        const char* name;
        nlohmann::json answer;
        std::string result;
        std::string printed;
    } cases[] = {
        {"200 with empty body", {{"body", ""}}, "", ""},
        {"500 with JSON", {{"status", 500}, {"json", {{"code", 1}, {"data", "x"}}}},
         R"({"code":0,"data":""})", "ERROR: server service error\n"},
        {"404 empty", {{"status", 404}, {"body", ""}}, R"({"code":0,"data":""})",
         "ERROR: server service error\n"},
        {"gzip", {{"code", 1}, {"data", "zipped"}, {"encoding", "gzip"}}, R"({"code": 1, "data": "zipped"})", ""},
        {"deflate", {{"code", 1}, {"data", "d"}, {"encoding", "deflate"}}, R"({"code": 1, "data": "d"})", ""},
        {"json without charset is UTF-8", {{"body_hex", "22636166c3a922"}, {"content_type", "application/json"}},
         "\"caf\xc3\xa9\"", ""},
        {"text without charset is ISO-8859-1", {{"body_hex", "636166e9"}, {"content_type", "text/plain"}},
         "caf\xc3\xa9", ""},
        {"named charset", {{"body_hex", "636166e9"}, {"content_type", "application/json; charset=latin-1"}},
         "caf\xc3\xa9", ""},
        {"bad bytes", {{"body_hex", "61ff"}, {"content_type", "application/json"}}, "a\xef\xbf\xbd", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(dir, c.answer);
        auto out = call_gateway(gw.url(), enrolment());
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.printed, c.printed);
    }
    // The empty reply from the first case counts as success for http_request; it is is_json that
    // refuses it.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(is_json(""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "json error\n");
}

TEST(HttpRequest, FollowsRedirects) {
    FixtureTree dir;
    auto script = write_script(
        dir, {{"routes",
               {{"/api/servers/check_client", {{"redirect", "/moved"}}},
                {"/moved", {{"code", 1}, {"data", "after redirect"}}},
                {"/loop", {{"redirect", "/loop"}}}}}});
    GatewayProcess gw(std::filesystem::path(dir.root()), {"--script", script});
    auto out = call_gateway(gw.url(), enrolment());
    EXPECT_EQ(out.result, R"({"code": 1, "data": "after redirect"})");
    auto records = gw.records();
    ASSERT_EQ(records.size(), 2u);
    // The redirected POST is repeated as a GET, so the body and its Content-Type must both be
    // gone.
    EXPECT_EQ(records[1]["method"], "GET");
    EXPECT_EQ(records[1]["body"], "");
    EXPECT_EQ(header_of(records[1], "Content-Type"), "<none>");

    // 30 redirects are followed; the 31st is a failure.
    auto loop = call_gateway(gw.base_url() + "/loop", enrolment());
    EXPECT_EQ(loop.result, k_reply_exception);
    EXPECT_NE(loop.printed.find("redirects"), std::string::npos);
    // Records add up over the life of the process: two from the first call, then the first request
    // to /loop and its 30 followed redirects.
    EXPECT_EQ(gw.records().size(), 2u + 31u);
}

TEST(HttpRequest, UnreachableGatewayIsNetworkDownAndSilent) {
    // Two ways to be unreachable: a local port that refuses the connection, and a name under
    // .invalid, a domain reserved so that it never resolves. Neither prints anything, unlike the
    // failures in the next test.
    for (std::string url : {"http://127.0.0.1:" + std::to_string(tolvane::test::refused_port()) +
                                "/api/servers/check_client",
                            std::string("https://gateway.tolvane.invalid/api/servers/check_client")}) {
        auto out = call_gateway(url, enrolment());
        EXPECT_EQ(out.result, k_reply_network_down) << url;
        EXPECT_EQ(out.printed, "") << url;
    }
}

TEST(HttpRequest, OtherFailuresAreExceptionsWithTheirDescription) {
    FixtureTree dir;
    GatewayProcess gw(std::filesystem::path(dir.root()), {"--script", (std::filesystem::path(dir.root()) / "script.json").string()});
    // Makes the gateway close the connection without answering, which must not be taken for an
    // unreachable network.
    write_script(dir, {{"drop", true}});
    struct Case {
        const char* name;
        std::string url;
        Json param;
    } cases[] = {
        {"closed after connect", gw.url(), enrolment()},
        {"not http", "ftp://127.0.0.1/api/servers/check_client", enrolment()},
        {"not a url", "gateway", enrolment()},
        {"non-finite number", gw.url(), Json::object({{"n", std::numeric_limits<double>::infinity()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = call_gateway(c.url, c.param);
        EXPECT_EQ(out.result, k_reply_exception);
        EXPECT_GT(out.printed.size(), 1u);
        EXPECT_TRUE(out.printed.ends_with("\n"));
        // The first newline is also the last character, so the description is exactly one line.
        // Together with the size check, that line is not empty.
        EXPECT_EQ(out.printed.find('\n'), out.printed.size() - 1);
    }
    // The non-finite number was never sent.
    EXPECT_EQ(gw.records().size(), 1u);
}

// Broken heads end in the failure text with their description, never in an
// empty reply taken as the gateway's answer.
TEST(HttpRequest, BrokenReplyHeadsAreExceptions) {
    struct Case {
        const char* reply;
        const char* printed;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Len", "connection closed before the end of the reply head"},
        // Whether libcurl or the client's own check refuses these, the
        // description names the fault.
        {"HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 2\r\n\r\n{}", "colon"},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n{}", "Content-Length"},
        // libcurl reads these as 2; HTTP does not, and only the client's
        // own check refuses them.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2abc\r\n\r\n{}", "Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}", "Content-Length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2 2\r\n\r\n{}", "Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Sends the given bytes as they stand, which allows reply heads that an ordinary HTTP
        // server would not produce. Each case gets a server of its own.
        tolvane::test::RawServer server({c.reply});
        auto out = call_gateway(server.base_url() + "/api/servers/check_client", enrolment());
        EXPECT_EQ(out.result, k_reply_exception);
        EXPECT_NE(out.printed.find(c.printed), std::string::npos) << "printed: " << out.printed;
    }
}

TEST(HttpRequest, VerifiesTheGatewayCertificateAgainstTheConfiguredBundle) {
    FixtureTree dir;
    // Both certificates come from the same test CA. Only the name differs, so a refusal of the
    // second one can be put down to the name check and not to the issuer.
    auto ca = tolvane::test::make_test_ca(std::filesystem::path(dir.root()), {"127.0.0.1", "wrong.invalid"});
    auto serve_with = [&](const std::string& name) {
        return std::make_unique<GatewayProcess>(
            std::filesystem::path(dir.root()), std::vector<std::string>{"--tls-cert", ca["certs"][name]["cert"], "--tls-key",
                                                 ca["certs"][name]["key"], "--data", "secure"});
    };
    auto good = serve_with("127.0.0.1");
    auto wrong = serve_with("wrong.invalid");
    ASSERT_TRUE(good->url().starts_with("https://"));

    // The compiled-in public roots do not know the test CA.
    {
        ScopedEnv env("TOLVANE_CA_BUNDLE", "");
        // The new environment value takes effect only once the settings are read again, so the
        // reload has to follow ScopedEnv and precede the call.
        tolvane::platform::reload_settings();
        auto out = call_gateway(good->url(), enrolment());
        EXPECT_EQ(out.result, k_reply_exception);
        EXPECT_FALSE(out.printed.empty());
    }
    {
        ScopedEnv env("TOLVANE_CA_BUNDLE", ca["ca"].get<std::string>());
        tolvane::platform::reload_settings();
        auto ok = call_gateway(good->url(), enrolment());
        EXPECT_EQ(ok.result, R"({"code": 1, "data": "secure"})");
        EXPECT_EQ(ok.printed, "");

        auto bad = call_gateway(wrong->url(), enrolment());
        EXPECT_EQ(bad.result, k_reply_exception);
        EXPECT_NE(bad.printed.find("127.0.0.1"), std::string::npos) << bad.printed;
        EXPECT_TRUE(wrong->records().empty());

        // Names are resolved before libcurl connects; the certificate is
        // still checked against the name in the URL.
        tolvane::platform::set_resolver(
            [](const std::string&) { return tolvane::platform::HostAddresses{{"127.0.0.1"}, ""}; });
        auto by_name = [&](const std::string& host) {
            std::string url = wrong->url();
            return url.replace(url.find("127.0.0.1"), 9, host);
        };
        auto named = call_gateway(by_name("wrong.invalid"), enrolment());
        auto misnamed = call_gateway(by_name("other.invalid"), enrolment());
        tolvane::platform::set_resolver(nullptr);
        EXPECT_EQ(named.result, R"({"code": 1, "data": "secure"})") << named.printed;
        EXPECT_EQ(misnamed.result, k_reply_exception);
        // Only the request under the matching name got through; the misnamed one stopped at the
        // certificate.
        EXPECT_EQ(wrong->records().size(), 1U);
    }
    {
        ScopedEnv env("TOLVANE_CA_BUNDLE", (std::filesystem::path(dir.root()) / "missing.pem").string());
        tolvane::platform::reload_settings();
        EXPECT_EQ(call_gateway(good->url(), enrolment()).result, k_reply_exception);
    }
    // Runs after the last ScopedEnv has gone out of scope, so that later tests do not keep the
    // settings that point to the missing bundle.
    tolvane::platform::reload_settings();
}
