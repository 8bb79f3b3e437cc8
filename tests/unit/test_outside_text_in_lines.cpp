// Every kind of line the agent writes that carries text from outside: the
// text can neither forge a line of its own, nor send a control sequence to
// the terminal that shows the log, nor pass for the agent's own escapes, nor
// make a line long; valid UTF-8 reads as sent.
#include "app/auth.h"
#include "app/identity.h"
#include "app/router.h"
#include "app/routes/handlers.h"
#include "app/startup.h"
#include "model/common.h"
#include "model/monitor_loops.h"
#include "model/run_cmd.h"
#include "platform/log.h"
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tolvane::app::Request;

// A forged record, a terminal escape, DEL, a lone C1 byte, C1 controls in
// UTF-8, text that reads like the agent's own escape and mark, bytes of no
// valid character (overlong, surrogate, beyond U+10FFFF, truncated, stray),
// the line separators and bidirectional controls, then characters that must
// stay: U+00A0, é and 中.
const std::string k_hostile =
    "x\n[2025-01-01 00:00:00,000] CRITICAL in app: FORGED\x1b[2J\x7f\x9b|\xc2\x9b\xc2\x80\xc2\x9f|"
    "\\x0a\\[+9 bytes]|\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82|\xa0|"
    "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae\xe2\x81\xa6|\xc2\xa0\xc3\xa9\xe4\xb8\xad";
const std::string k_escaped =
    "x\\x0a[2025-01-01 00:00:00,000] CRITICAL in app: FORGED\\x1b[2J\\x7f\\x9b|\\xc2\\x9b\\xc2\\x80\\xc2\\x9f|"
    "\\x5cx0a\\x5c[+9 bytes]|\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xe2\\x82|\\xa0|"
    "\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x80\\xae\\xe2\\x81\\xa6|\xc2\xa0\xc3\xa9\xe4\xb8\xad";

// The same without the bytes a configuration file cannot hold (it must be
// valid UTF-8).
const std::string k_hostile_utf8 =
    "x\n[2025-01-01 00:00:00,000] CRITICAL in app: FORGED\x1b[2J\x7f|\xc2\x9b\xc2\x80\xc2\x9f|"
    "\\x0a\\[+9 bytes]|\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae\xe2\x81\xa6|\xc2\xa0\xc3\xa9\xe4\xb8\xad";
const std::string k_escaped_utf8 =
    "x\\x0a[2025-01-01 00:00:00,000] CRITICAL in app: FORGED\\x1b[2J\\x7f|\\xc2\\x9b\\xc2\\x80\\xc2\\x9f|"
    "\\x5cx0a\\x5c[+9 bytes]|\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x80\\xae\\xe2\\x81\\xa6|"
    "\xc2\xa0\xc3\xa9\xe4\xb8\xad";

// Long text of the dearest kind to print (four bytes of log per byte), valid
// UTF-8 so that a configuration file can hold it too.
std::string long_text() {
    std::string text = "y";
    for (int i = 0; i < 32'000; ++i) text += "\xc2\x9b";
    return text;
}

enum class Stream { Out, Err };

struct Case {
    const char* name;
    Stream stream;
    std::function<void(const std::string&)> write;  // puts outside text in a line
    std::function<std::vector<std::string>()> fragments;  // with k_hostile: each must appear
    std::size_t lines;   // the agent's own line breaks
    std::size_t pieces;  // pieces of outside text that carry the text written
    const std::string* hostile = &k_hostile;
};

Request request_to(const std::string& path) {
    Request request;
    request.method = "GET";
    request.target = request.path = path;
    request.peer_ip = "127.0.0.1";
    return request;
}

bool is_hidden(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Valid UTF-8 with no control, separator or bidirectional character other
// than the agent's own line feeds, and every backslash the start of an
// escape \xNN or of a mark \[+N bytes].
testing::AssertionResult reads_unambiguously(const std::string& text) {
    std::u32string decoded;
    if (!tolvane::platform::decode_utf8(text, decoded)) return testing::AssertionFailure() << "invalid UTF-8";
    for (char32_t cp : decoded) {
        if (cp != '\n' && is_hidden(cp)) return testing::AssertionFailure() << "U+" << std::hex << unsigned(cp);
    }
    static const std::regex backslash(R"(\\(?!x[0-9a-f]{2}|\[\+[0-9]+ bytes\]))");
    if (std::regex_search(text, backslash)) return testing::AssertionFailure() << "a bare backslash";
    return testing::AssertionSuccess();
}

// Numbers of the marks in `text`.
std::vector<std::size_t> marks(const std::string& text) {
    static const std::regex mark(R"(\\\[\+([0-9]+) bytes\])");
    std::vector<std::size_t> counts;
    for (std::sregex_iterator it(text.begin(), text.end(), mark), end; it != end; ++it) {
        counts.push_back(std::stoul((*it)[1]));
    }
    return counts;
}

std::string captured(const Case& c, const std::string& text) {
    if (c.stream == Stream::Out) {
        testing::internal::CaptureStdout();
    } else {
        testing::internal::CaptureStderr();
    }
    c.write(text);
    return c.stream == Stream::Out ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
}

// Writes config.ini with `port` in a fresh folder, runs the start sequence
// there, and comes back.
void start_up_with_port(const std::string& port) {
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("tolvane-lines-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string value;
    for (char c : port) value += c == '\n' ? std::string("\n ") : std::string(1, c);  // a continuation line
    std::ofstream(folder / "config.ini", std::ios::binary) << "[server]\nuuid = u\nport = " << value << "\n";
    std::filesystem::current_path(folder);
    testing::internal::CaptureStdout();  // the folder's name
    EXPECT_EQ(tolvane::app::run_agent(), 1);
    testing::internal::GetCapturedStdout();
    std::filesystem::current_path(before);
    std::filesystem::remove_all(folder);
}

TEST(OutsideTextInLines, IsEscapedInEveryKindOfLine) {
    const double now = 1'700'000'000.0;
    tolvane::app::set_identity({"u", "k"});
    const Case cases[] = {
        {"access line", Stream::Err,
         [](const std::string& text) {
             tolvane::platform::access_line("1.2.3.4", "GET /" + text + " HTTP/1.1", 200, 5, 0.5);
         },
         [] { return std::vector<std::string>{"\"GET /" + k_escaped + " HTTP/1.1\" 200 5 0.500000\n"}; }, 1, 1},
        {"error record of a failing check: path, method and trace", Stream::Err,
         [&](const std::string& text) {
             Request request = request_to("/" + text);
             request.method = "GET" + text;
             request.headers = {{"QZ-AUTH-TIME", "abc" + text}};
             ASSERT_TRUE(tolvane::app::check_request(request, now));
         },
         [] {
             return std::vector<std::string>{
                 "ERROR in app: Exception on /" + k_escaped + " [GET" + k_escaped + "]\n",
                 "\nTraceback (most recent call last):\nstd::invalid_argument: invalid literal for int() with base 10: "
                 "'abc" + k_escaped + "'\n"};
         },
         3, 3},
        {"refused token: path and time header", Stream::Out,
         [&](const std::string& text) {
             Request request = request_to("/" + text);
             request.headers = {{"QZ-AUTH-TIME", "\t1700000000\r\n"}, {"QZ-AUTH-TOKEN", "wrong"}};
             ASSERT_TRUE(tolvane::app::auth_check(request, tolvane::app::identity(), now));
         },
         [] { return std::vector<std::string>{"/" + k_escaped + "\n\\x091700000000\\x0d\\x0a\n"}; }, 2, 1},
        {"forwarded address of /", Stream::Out,
         [](const std::string& text) {
             Request request = request_to("/");
             request.headers = {{"X-Forwarded-For", text}};
             tolvane::app::hello_world(request);
         },
         [] { return std::vector<std::string>{k_escaped + "\n"}; }, 1, 1},
        {"command runner's failure record", Stream::Err,
         [](const std::string& text) { tolvane::model::run_cmd(text + std::string(1, '\0')); },
         [] { return std::vector<std::string>{"ERROR:root:cmd:" + k_escaped + "\\x00 error:"}; }, 1, 1},
        {"command runner's time-out record", Stream::Err,
         [](const std::string& text) { tolvane::model::run_cmd("true #" + text, 1); },
         [] { return std::vector<std::string>{"ERROR:root:cmd:true #" + k_escaped + " is timeout\n"}; }, 1, 1},
        {"gateway failure line", Stream::Out,
         [](const std::string& text) {
             // The line feed makes the address invalid, so the line quotes it.
             tolvane::model::http_request("http://127.0.0.1:1/" + text + "\n", {{"uuid", "u"}});
         },
         [] { return std::vector<std::string>{"/" + k_escaped + "\\x0a'"}; }, 1, 1},
        {"sampling loop's record", Stream::Err,
         [](const std::string& text) {
             // The first failure is recorded; the second ends the loop.
             std::stop_source stop;
             int calls = 0;
             tolvane::model::run_restarting("_probe", [&] {
                 if (++calls == 2) stop.request_stop();
                 throw std::runtime_error(text);
             }, 1ms, stop.get_token());
         },
         [] { return std::vector<std::string>{"WARNING in monitor: _probe stopped: " + k_escaped + "\n"}; }, 1, 1},
        {"start-up trace of a configured port", Stream::Err, start_up_with_port,
         [] {
             return std::vector<std::string>{"Traceback (most recent call last):\n"
                                             "invalid literal for int() with base 10: '" + k_escaped_utf8 + "'\n"};
         },
         2, 1, &k_hostile_utf8},
    };
    const std::string long_junk = long_text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = captured(c, *c.hostile);
        for (const std::string& fragment : c.fragments()) EXPECT_NE(text.find(fragment), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(c.lines)) << text;
        EXPECT_TRUE(reads_unambiguously(text)) << text;

        // Long text: each piece is cut before it is escaped and says how
        // much was left out (the piece also holds a little of the agent's
        // own text, or was cut on a character boundary).
        text = captured(c, long_junk);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(c.lines)) << text;
        EXPECT_TRUE(reads_unambiguously(text)) << text;
        const std::vector<std::size_t> counts = marks(text);
        EXPECT_EQ(counts.size(), c.pieces) << text;
        for (std::size_t n : counts) {
            EXPECT_GE(n, long_junk.size() - tolvane::platform::k_outside_text_limit) << text;
            EXPECT_LE(n, long_junk.size()) << text;
        }
        EXPECT_LE(text.size(), c.pieces * (4 * tolvane::platform::k_outside_text_limit + 16) + 300) << text;
    }
}

}  // namespace
