/*
 * Checks how the days left on a server certificate are obtained and reported, using loopback
 * servers that speak TLS, speak plain text or stall. The first tests cover the day count, the type
 * of the port in the result and the failures, where the days are null and the status tells a
 * failed probe from a failed runner. The last two pass shell syntax as domain or port. One looks
 * for a marker file that such text would create if it were run, and the other puts a recording
 * script ahead of openssl on PATH to compare the exact arguments.
 */
#include "model/ssl_check.h"

#include "loopback_tls.h"

#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using tolvane::model::check_ssl_expired;
using tolvane::model::SslCheck;
using tolvane::testing::closed_port;
using tolvane::testing::LoopbackServer;
using tolvane::testing::Serve;

namespace {

using Clock = std::chrono::steady_clock;


// Copies the result into plain json for lookup by key. Plain json sorts its keys, so tests that
// check the key order call dump() on check.result itself.
json result_of(const SslCheck& check) { return json(check.result); }

// ---- the check ---------------------------------------------------------------

struct ExpiryCase {
    const char* name;
    // Counted from the moment the server is set up; a negative value means the certificate has
    // already expired.
    long seconds_left;
    const char* days;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class SslExpiry : public testing::TestWithParam<ExpiryCase> {};

// Part days are cut off toward zero: 36 hours ago is -1.5 days and gives "-1", while 10 hours ago
// gives "0", where rounding down would give "-1".
TEST_P(SslExpiry, CountsWholeDaysTowardZero) {
    const ExpiryCase& c = GetParam();
    LoopbackServer server(Serve::Tls, c.seconds_left);
    const std::string port = std::to_string(server.port());
    SslCheck check = check_ssl_expired("127.0.0.1", port);
    EXPECT_TRUE(check.status);
    EXPECT_EQ(check.code, 200);
    // The four keys in their order, the port as the text passed in.
    EXPECT_EQ(check.result.dump(), R"({"domain":"127.0.0.1","port":")" + port +
                                       R"(","expired_days":")" + c.days + R"(","exec_status":0})");
}

// The values lie at least an hour away from a whole day, so the time the test itself takes cannot
// change the count. 400 days plus 3600 seconds still reads as 400 a few seconds later.
INSTANTIATE_TEST_SUITE_P(
    Table, SslExpiry,
    testing::Values(ExpiryCase{"ThirtyAndAHalfDaysAhead", 30L * 86400 + 43200, "30"},
                    ExpiryCase{"TwelveHoursAhead", 12L * 3600, "0"},
                    ExpiryCase{"TenHoursAgo", -10L * 3600, "0"},
                    ExpiryCase{"ThirtySixHoursAgo", -36L * 3600, "-1"},
                    ExpiryCase{"FourHundredDaysAhead", 400L * 86400 + 3600, "400"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SslCheck, PortNumberIsKeptAsANumber) {
    LoopbackServer server(Serve::Tls, 5L * 86400 + 3600);
    json result = result_of(check_ssl_expired("127.0.0.1", server.port()));
    // The port keeps the JSON type the caller used: a number here, a string in the tests that pass
    // text.
    EXPECT_EQ(result["port"], json(server.port()));
    EXPECT_EQ(result["expired_days"], "5");
}

TEST(SslCheck, DefaultPortIs443AsANumber) {
    SslCheck check = check_ssl_expired("127.0.0.1");
    json result = result_of(check);
    EXPECT_TRUE(result["port"].is_number_integer());
    EXPECT_EQ(result["port"], 443);
    EXPECT_EQ(result["domain"], "127.0.0.1");
    // Nothing listens on loopback port 443 here.
    EXPECT_EQ(result["exec_status"], 1);
}

// No certificate is a failure of the probe, never a certificate that ends
// today: the shell ends with status 1 and prints nothing.
TEST(SslCheck, ClosedPortGivesNoDaysAndStatusOne) {
    std::string port = std::to_string(closed_port());
    SslCheck check = check_ssl_expired("127.0.0.1", port);
    EXPECT_TRUE(check.status);
    EXPECT_EQ(check.code, 200);
    EXPECT_EQ(check.result.dump(),
              R"({"domain":"127.0.0.1","port":")" + port + R"(","expired_days":null,"exec_status":1})");
}

TEST(SslCheck, PortWithoutTlsGivesNoDaysAndStatusOne) {
    LoopbackServer server(Serve::Plain);
    json result = result_of(check_ssl_expired("127.0.0.1", std::to_string(server.port())));
    EXPECT_TRUE(result["expired_days"].is_null());
    EXPECT_EQ(result["exec_status"], 1);
}

TEST(SslCheck, UnfinishedHandshakeGivesNoDaysAndStatusOneWithinAboutFiveSeconds) {
    LoopbackServer server(Serve::Stall);
    auto start = Clock::now();
    json result = result_of(check_ssl_expired("127.0.0.1", std::to_string(server.port())));
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(result["expired_days"].is_null());
    EXPECT_EQ(result["exec_status"], 1);
    // The lower bound shows that the probe really waited on the stalled handshake, and the upper
    // one that it was cut off after about five seconds.
    EXPECT_GE(took, 4.5);
    EXPECT_LT(took, 8.0);
}

// The .invalid domain is reserved and does not resolve, so this does not depend on the network the
// test runs in.
TEST(SslCheck, UnresolvableNameGivesNoDaysAndStatusOne) {
    json result = result_of(check_ssl_expired("no-such-host.invalid", "443"));
    EXPECT_TRUE(result["expired_days"].is_null());
    EXPECT_EQ(result["exec_status"], 1);
}

TEST(SslCheck, NulByteIsARunnerFailureNotACutCommand) {
    testing::internal::CaptureStderr();
    json result = result_of(check_ssl_expired(std::string("127.0.0.1\0'; touch x", 19), "443"));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result["expired_days"].is_null());
    // -1 is the status for a command the runner could not run, while 1 means that the shell ran
    // and found no certificate. If the command were cut at the NUL, the run would not end with -1.
    EXPECT_EQ(result["exec_status"], -1);
}

TEST(SslCheck, RejectsAPortThatIsNeitherNumberNorText) {
    EXPECT_THROW(check_ssl_expired("127.0.0.1", json::array()), std::invalid_argument);
}

// ---- quoting -----------------------------------------------------------------


// Values that would run `touch <marker>` if a shell interpreted them.
std::vector<std::string> injections(const std::string& marker) {
    const std::string touch = "touch '" + marker + "'";
    const std::string touch_bare = "touch " + marker;
    return {
        "x'; " + touch_bare + "; echo '",
        "x; " + touch_bare,
        "$(" + touch_bare + ")",
        "`" + touch_bare + "`",
        "x\n" + touch_bare + "\n",
        "x' \"$(" + touch_bare + ")\" '",
        "x'\\''; " + touch_bare + " #",
        "x\" ; " + touch + " ; \"",
        "x && " + touch_bare + " || true",
        "'",
        "x | " + touch_bare,
        "${IFS}" + touch_bare,
    };
}

TEST(SslCheck, HostileDomainOrPortNeverRunsACommand) {
    tolvane::testing::FixtureTree dir;
    const std::string marker = dir.path("pwned");
    for (const std::string& bad : injections(marker)) {
        SCOPED_TRACE(bad);
        // The first pass puts the text in the domain and the second in the port, with a plain
        // value in the other place. Both must come back unchanged in the result.
        for (int which = 0; which < 2; ++which) {
            std::string domain = which == 0 ? bad : "127.0.0.1";
            std::string port = which == 0 ? "443" : bad;
            json result = result_of(check_ssl_expired(domain, port));
            EXPECT_EQ(result["domain"], domain);
            EXPECT_EQ(result["port"], port);
            EXPECT_TRUE(result["expired_days"].is_null());
            EXPECT_EQ(result["exec_status"], 1);
            EXPECT_FALSE(fs::exists(marker));
        }
    }
}

// With a stand-in openssl on PATH that records its arguments, the hostile
// values must arrive as exactly the words they are.
TEST(SslCheck, DomainAndPortReachOpensslAsLiteralWords) {
    tolvane::testing::FixtureTree dir;
    const std::string fake = dir.path("openssl");
    {
        std::ofstream script(fake);
        // The script writes each argument with a NUL after it into a file named after its first
        // argument, so other openssl subcommands do not overwrite the s_client record. It then
        // reads its input to the end, so a command that pipes into it does not meet a closed pipe.
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << dir.root()
               << "/$1.args\"\ncat >/dev/null\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    const char* old_path_c = std::getenv("PATH");
    const std::string old_path = old_path_c ? old_path_c : "/usr/bin:/bin";
    // The commands inherit this environment, so the script is found before the real openssl. The
    // old path stays behind it for the other tools.
    setenv("PATH", (dir.root() + ":" + old_path).c_str(), 1);

    const std::string marker = dir.path("pwned");
    for (const std::string& bad : injections(marker)) {
        SCOPED_TRACE(bad);
        const std::string port = "44'3 $(x)";
        check_ssl_expired(bad, port);
        std::ifstream in(dir.path("s_client.args"), std::ios::binary);
        std::stringstream recorded;
        recorded << in.rdbuf();
        std::string expected;
        // NUL cannot occur inside an argument, so it marks word ends clearly even where the text
        // holds spaces or line breaks. Domain and port must arrive joined by a colon as one word.
        for (const std::string& word :
             {std::string("s_client"), std::string("-servername"), bad, std::string("-connect"),
              bad + ":" + port}) {
            expected += word;
            expected += '\0';
        }
        EXPECT_EQ(recorded.str(), expected);
        EXPECT_FALSE(fs::exists(marker));
    }
    // PATH belongs to the whole process, so it is put back for later tests that need the real
    // openssl.
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
