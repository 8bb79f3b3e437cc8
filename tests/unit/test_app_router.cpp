/*
 * Tests the path from a request to its outcome: the token and time check first, then routing to a
 * handler, an error page or a static file. The fixture sets a known identity and signs requests
 * with it, and the clock is passed in as a number, so the results do not hang on the real time.
 * handle_request runs both stages, while check_request and route_request run them one at a time,
 * as is needed when a body arrives between them.
 */
#include "app/auth.h"
#include "app/identity.h"
#include "app/router.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolvane::app;

namespace {

// The fraction matters for the window test: it shows how a clock between two whole seconds is
// compared.
constexpr double k_now = 1765999999.75;

class RouterTest : public ::testing::Test {
protected:
    // Runs before each test, so signed_request, which reads the identity back, signs with these
    // values.
    void SetUp() override { set_identity({"u-1", "s3cret"}); }

    static Request signed_request(std::string method, std::string path, std::string time_text = "1765999999") {
        Request r;
        r.method = std::move(method);
        // The path is copied rather than moved because the target and the token still need it.
        r.path = path;
        r.target = path;
        r.peer_ip = "127.0.0.1";
        // The token stays second: TokenMustMatchExactly changes it by index and removes it from
        // the back.
        r.headers = {{"QZ-AUTH-TIME", time_text},
                     {"QZ-AUTH-TOKEN", expected_token(identity(), time_text, path)}};
        return r;
    }
};

// A missing Allow field gives an empty string, which fails a comparison with any list of methods.
std::string allow_of(const Response& r) {
    for (const auto& [name, value] : r.headers)
        if (name == "Allow") return value;
    return "";
}

}  // namespace

TEST_F(RouterTest, TokenIsMd5OfUuidSecretTimeTextAndPathWithoutSlashes) {
    // md5("u-1" "s3cret" "1765999999" "checkssl") computed independently.
    Identity id{"u-1", "s3cret"};
    EXPECT_EQ(expected_token(id, "1765999999", "/check/ssl"), "e35b492280a92be05fb672e56095e64a");
    // Slashes are dropped before hashing, so this path has the same token as /check/ssl.
    EXPECT_EQ(expected_token(id, "1765999999", "/checkssl"), "e35b492280a92be05fb672e56095e64a");
    EXPECT_EQ(expected_token({"", ""}, "", "/"), "d41d8cd98f00b204e9800998ecf8427e");
    // The four parts are joined with nothing between them: this is the MD5 of "abcd".
    EXPECT_EQ(expected_token({"a", "b"}, "c", "/d"), "e2fc714c4727ee9395f324cd2e7f331f");
}

TEST_F(RouterTest, RefusalComesBeforeRoutingOutcomes) {
    struct Case {
        const char* method;
        const char* path;
        int signed_status;
    } cases[] = {
        {"GET", "/no/such/path", 404}, {"POST", "/heartbeat", 405}, {"GET", "/set_token", 405},
        {"OPTIONS", "/stop", 200},     {"GET", "/heartbeat/", 404}, {"GET", "/static/x.css", 404},
        {"get", "/heartbeat", 405},
    };
    for (const auto& c : cases) {
        // With no time and no token, each request must get 401 whatever its path or method, so an
        // unsigned caller cannot tell which routes exist. The signed twin then shows the routing
        // result. Methods are matched by case, so "get" is a 405.
        Request unsigned_request;
        unsigned_request.method = c.method;
        unsigned_request.path = c.path;
        EXPECT_EQ(handle_request(unsigned_request, k_now).response.status, 401) << c.method << " " << c.path;
        EXPECT_EQ(handle_request(signed_request(c.method, c.path), k_now).response.status, c.signed_status)
            << c.method << " " << c.path;
    }
}

TEST_F(RouterTest, CheckRunsOnTheHeadAloneAndOnlyOnce) {
    Request head;
    head.method = "POST";
    head.path = "/heartbeat";
    // A value from check_request is a refusal; an empty result means the request may go on.
    ASSERT_TRUE(check_request(head, k_now));
    EXPECT_EQ(check_request(head, k_now)->response.status, 401);
    Request bad_time = signed_request("GET", "/heartbeat", "soon");
    ASSERT_TRUE(check_request(bad_time, k_now));
    EXPECT_EQ(check_request(bad_time, k_now)->response.status, 500);

    // A request that passed while its body arrived is not checked again:
    // the window may have closed by the time routing runs.
    Request passed = signed_request("GET", "/heartbeat", "1765999700");
    EXPECT_FALSE(check_request(passed, k_now));
    EXPECT_EQ(route_request(passed).response.status, 200);
    EXPECT_EQ(route_request(signed_request("POST", "/heartbeat")).response.status, 405);
}

// A GET route also lists HEAD and OPTIONS, a POST route only OPTIONS. OPTIONS itself is answered
// from the route's methods without running the handler, or asking about /stop would end the
// process.
TEST_F(RouterTest, AllowListsTheRouteMethods) {
    EXPECT_EQ(allow_of(handle_request(signed_request("POST", "/heartbeat"), k_now).response), "GET, HEAD, OPTIONS");
    EXPECT_EQ(allow_of(handle_request(signed_request("GET", "/set_token"), k_now).response), "OPTIONS, POST");
    Outcome options = handle_request(signed_request("OPTIONS", "/stop"), k_now);
    EXPECT_FALSE(options.stop_process);
    EXPECT_EQ(options.response.body, "");
    EXPECT_EQ(allow_of(options.response), "GET, HEAD, OPTIONS");
}

TEST_F(RouterTest, FaviconIsExemptButOnlyExactly) {
    Request favicon;
    favicon.method = "GET";
    favicon.path = "/favicon.ico";
    // 404 rather than 401 shows that the request got past the check without a token.
    EXPECT_EQ(handle_request(favicon, k_now).response.status, 404);
    favicon.path = "/favicon.ico/";
    EXPECT_EQ(handle_request(favicon, k_now).response.status, 401);
    favicon.path = "/FAVICON.ICO";
    EXPECT_EQ(handle_request(favicon, k_now).response.status, 401);
}

// The clock's fraction is dropped before comparing. 1765999699 is 300.75 seconds back yet passes,
// as 1765999999 - 1765999699 = 300, while 1766000300 is only 300.25 ahead and is refused, as the
// whole seconds differ by 301. Numbers too big for an integer count as outside the window, not as
// malformed. The longest time accepted has 54 + 10 = 64 characters.
TEST_F(RouterTest, WindowIsInclusiveThreeHundredSeconds) {
    struct Case {
        std::string time_text;
        int status;
    } cases[] = {
        {"1765999699", 200},  {"1766000299", 200}, {"1765999698", 401}, {"1766000300", 401},
        {" 1765999999", 200}, {"+1765999999", 200}, {"99999999999999999999999999", 401},
        {"-99999999999999999999999999", 401},
        // Signed, but a time longer than any clock sends is not hashed.
        {std::string(54, '0') + "1765999999", 200}, {std::string(55, '0') + "1765999999", 401},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handle_request(signed_request("GET", "/heartbeat", c.time_text), k_now).response.status, c.status)
            << "'" << c.time_text << "'";
    }
}

TEST_F(RouterTest, TokenMustMatchExactly) {
    Request r = signed_request("GET", "/heartbeat");
    std::string& token = r.headers[1].second;
    // Upper case changes the hex letters but not the number they spell, and the text must match as
    // sent. The cast keeps toupper within the values it accepts.
    for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(handle_request(r, k_now).response.status, 401);
    // This removes the token, so the reference taken above must not be used from here on.
    r.headers.pop_back();
    EXPECT_EQ(handle_request(r, k_now).response.status, 401);
    Outcome refusal = handle_request(r, k_now);
    EXPECT_EQ(refusal.response.body, "{\"code\":0,\"error\":\"Unauthorized\"}\n");
}

// Each text is signed correctly, so only its form can be at fault. Text that is no whole decimal
// number gives 500, unlike a number outside the window, which gives 401.
TEST_F(RouterTest, NonIntegerTimeHeaderGivesTheErrorPage) {
    for (const char* text : {"", "12.5", "1e9", "abc", "0x10"}) {
        Request r = signed_request("GET", "/heartbeat", text);
        Response page = handle_request(r, k_now).response;
        EXPECT_EQ(page.status, 500) << text;
        EXPECT_NE(page.body.find("<h1>Internal Server Error</h1>"), std::string::npos);
    }
}

TEST_F(RouterTest, StopAndHeartbeat) {
    EXPECT_TRUE(handle_request(signed_request("GET", "/stop"), k_now).stop_process);
    // HEAD runs the handler as GET does, so it stops the process too.
    EXPECT_TRUE(handle_request(signed_request("HEAD", "/stop"), k_now).stop_process);
    Response beat = handle_request(signed_request("GET", "/heartbeat"), k_now).response;
    EXPECT_EQ(beat.status, 200);
    auto body = nlohmann::json::parse(beat.body);
    EXPECT_EQ(body["code"], 1);
    EXPECT_EQ(body["data"]["uuid"], "u-1");
    EXPECT_TRUE(body["data"]["time"].is_number_float());
    // Checked on the raw text because parsing would lose the order of the keys.
    EXPECT_EQ(beat.body.find("{\"code\":1,\"data\":{\"time\":"), 0u);
}

TEST_F(RouterTest, FrameworkPagesAreByteExact) {
    Response page = handle_request(signed_request("GET", "/nowhere"), k_now).response;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body,
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<title>404 Not Found</title>\n"
              "<h1>Not Found</h1>\n<p>The requested URL was not found on the server. If you entered the URL "
              "manually please check your spelling and try again.</p>\n");
}

// The second path would turn absolute once the prefix is cut off. The last request needs
// /etc/hostname on the test machine and shows that the root does serve files, so the two 404s come
// from the paths.
TEST_F(RouterTest, StaticPathsNeverLeaveTheirFolder) {
    set_static_root("/etc");
    EXPECT_EQ(handle_request(signed_request("GET", "/static/../etc/passwd"), k_now).response.status, 404);
    EXPECT_EQ(handle_request(signed_request("GET", "/static//etc/passwd"), k_now).response.status, 404);
    EXPECT_EQ(handle_request(signed_request("GET", "/static/hostname"), k_now).response.status, 200);
    // The fixture does not reset the root, so it is cleared here for the tests that follow.
    set_static_root("");
}

// Both answers depend on the exact path: with a slash added, /set_token no longer takes a body. A
// POST to the icon needs no token, and takes no body either.
TEST_F(RouterTest, OnlyAPostToSetTokenReadsABody) {
    struct Case {
        const char* method;
        const char* path;
        bool takes_body;
        bool requires_token;
    } cases[] = {
        {"POST", "/set_token", true, true},    {"OPTIONS", "/set_token", false, true},
        {"GET", "/set_token", false, true},    {"POST", "/heartbeat", false, true},
        {"GET", "/favicon.ico", false, false}, {"POST", "/favicon.ico", false, false},
        {"POST", "/set_token/", false, true},  {"POST", "/static/x", false, true},
    };
    for (const auto& c : cases) {
        const Request request = signed_request(c.method, c.path);
        EXPECT_EQ(takes_body(request), c.takes_body) << c.method << " " << c.path;
        EXPECT_EQ(requires_token(request), c.requires_token) << c.method << " " << c.path;
    }
}
