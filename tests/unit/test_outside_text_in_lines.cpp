// Every kind of line the agent writes that carries text from outside: the
// text can neither forge a line of its own nor send a control sequence to
// the terminal that shows the log, and valid UTF-8 reads as sent.
#include "app/auth.h"
#include "app/identity.h"
#include "app/router.h"
#include "app/routes/handlers.h"
#include "model/common.h"
#include "model/monitor_loops.h"
#include "model/run_cmd.h"
#include "platform/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tolvane::app::Request;

// A forged record, a terminal escape, DEL, a lone C1 byte, C1 controls in
// UTF-8, then characters that must stay: U+00A0, é and 中.
const std::string k_hostile =
    "x\n[2025-01-01 00:00:00,000] CRITICAL in app: FORGED\x1b[2J\x7f\x9b|\xc2\x9b\xc2\x80\xc2\x9f|"
    "\xc2\xa0\xc3\xa9\xe4\xb8\xad";
const std::string k_escaped =
    "x\\x0a[2025-01-01 00:00:00,000] CRITICAL in app: FORGED\\x1b[2J\\x7f\\x9b|\\xc2\\x9b\\xc2\\x80\\xc2\\x9f|"
    "\xc2\xa0\xc3\xa9\xe4\xb8\xad";

enum class Stream { Out, Err };

struct Case {
    const char* name;
    Stream stream;
    std::function<void()> write;
    std::vector<std::string> fragments;  // each must appear as written
    std::size_t lines;                   // the agent's own line breaks
};

Request request_to(const std::string& path) {
    Request request;
    request.method = "GET";
    request.target = request.path = path;
    request.peer_ip = "127.0.0.1";
    return request;
}

// Nothing but the agent's own line feeds below 0x20, no DEL and no byte of
// 0x80 to 0x9f (which none of the valid characters above holds).
bool only_own_line_breaks(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) return false;
    }
    return true;
}

TEST(OutsideTextInLines, IsEscapedInEveryKindOfLine) {
    const double now = 1'700'000'000.0;
    tolvane::app::set_identity({"u", "k"});
    const Case cases[] = {
        {"access line", Stream::Err,
         [] { tolvane::platform::access_line("1.2.3.4", "GET /" + k_hostile + " HTTP/1.1", 200, 5, 0.5); },
         {"\"GET /" + k_escaped + " HTTP/1.1\" 200 5 0.500000\n"}, 1},
        {"error record of a failing check: path, method and trace", Stream::Err,
         [&] {
             Request request = request_to("/" + k_hostile);
             request.method = "GET" + k_hostile;
             request.headers = {{"QZ-AUTH-TIME", "abc" + k_hostile}};
             ASSERT_TRUE(tolvane::app::check_request(request, now));
         },
         {"ERROR in app: Exception on /" + k_escaped + " [GET" + k_escaped + "]\n",
          "\nTraceback (most recent call last):\n",
          ": invalid literal for int() with base 10: 'abc" + k_escaped + "'\n"},
         3},
        {"refused token: path and time header", Stream::Out,
         [&] {
             Request request = request_to("/" + k_hostile);
             request.headers = {{"QZ-AUTH-TIME", "\t1700000000\r\n"}, {"QZ-AUTH-TOKEN", "wrong"}};
             ASSERT_TRUE(tolvane::app::auth_check(request, tolvane::app::identity(), now));
         },
         {"/" + k_escaped + "\n\\x091700000000\\x0d\\x0a\n"}, 2},
        {"forwarded address of /", Stream::Out,
         [] {
             Request request = request_to("/");
             request.headers = {{"X-Forwarded-For", k_hostile}};
             tolvane::app::hello_world(request);
         },
         {k_escaped + "\n"}, 1},
        {"command runner's failure record", Stream::Err,
         [] { tolvane::model::run_cmd(k_hostile + std::string(1, '\0')); },
         {"ERROR:root:cmd:" + k_escaped + "\\x00 error:"}, 1},
        {"command runner's time-out record", Stream::Err,
         [] { tolvane::model::run_cmd("true #" + k_hostile, 1); },
         {"ERROR:root:cmd:true #" + k_escaped + " is timeout\n"}, 1},
        {"gateway failure line", Stream::Out,
         [] { tolvane::model::http_request("http://127.0.0.1:1/" + k_hostile, {{"uuid", "u"}}); },
         {"/" + k_escaped + "'"}, 1},
        {"sampling loop's record", Stream::Err,
         [] {
             // The first failure is recorded; the second ends the loop.
             std::stop_source stop;
             int calls = 0;
             tolvane::model::run_restarting("_probe", [&] {
                 if (++calls == 2) stop.request_stop();
                 throw std::runtime_error(k_hostile);
             }, 1ms, stop.get_token());
         },
         {"WARNING in monitor: _probe stopped: " + k_escaped + "\n"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stream == Stream::Out) {
            testing::internal::CaptureStdout();
        } else {
            testing::internal::CaptureStderr();
        }
        c.write();
        const std::string text = c.stream == Stream::Out ? testing::internal::GetCapturedStdout()
                                                         : testing::internal::GetCapturedStderr();
        for (const std::string& fragment : c.fragments) EXPECT_NE(text.find(fragment), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(c.lines)) << text;
        EXPECT_TRUE(only_own_line_breaks(text)) << text;
    }
}

}  // namespace
