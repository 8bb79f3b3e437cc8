#include "platform/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

using namespace tolvane::platform;
using namespace std::string_literals;

namespace {

std::string access_text(std::string_view peer, std::string_view line, int status, long long bytes, double seconds) {
    testing::internal::CaptureStderr();
    access_line(peer, line, status, bytes, seconds);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(AccessLine, Forms) {
    struct Case {
        std::string_view peer;
        int status;
        long long bytes;
        double seconds;
        std::string tail;  // what follows the time stamp
    };
    const Case cases[] = {
        {"127.0.0.1", 200, 57, 0.0001234, "\"GET /heartbeat HTTP/1.1\" 200 57 0.000123\n"},
        {"", 404, 0, 1.5, "\"GET /heartbeat HTTP/1.1\" 404 0 1.500000\n"},
        {"::1", 0, -1, 0.0000015, "\"GET /heartbeat HTTP/1.1\" 000 - 0.000002\n"},
        {"10.0.0.1", 7, 12345678901, 12.3456785, "\"GET /heartbeat HTTP/1.1\" 007 12345678901 12.345678\n"},
        {"10.0.0.1", 1234, 3, 0.0, "\"GET /heartbeat HTTP/1.1\" 1234 3 0.000000\n"},
    };
    for (const Case& c : cases) {
        std::string text = access_text(c.peer, "GET /heartbeat HTTP/1.1", c.status, c.bytes, c.seconds);
        std::string peer = c.peer.empty() ? "-" : std::string(c.peer);
        // peer " - - [" YYYY-MM-DD HH:MM:SS "] " tail
        ASSERT_EQ(text.substr(0, peer.size() + 6), peer + " - - [") << text;
        std::string stamp = text.substr(peer.size() + 6, 19);
        const std::string form = "0000-00-00 00:00:00";  // 0: any digit
        for (std::size_t i = 0; i < stamp.size(); ++i) {
            bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
            EXPECT_TRUE(form[i] == '0' ? digit : stamp[i] == form[i]) << text;
        }
        EXPECT_EQ(text.substr(peer.size() + 25), "] " + c.tail);
    }
}

TEST(AccessLine, KeepsQuotesAndEscapesControlBytesOfTheRequestLine) {
    const std::string line = "GET /a\0b \"x\"\n1.2.3.4 - - forged\x1b[2J HTTP/1.0"s;
    std::string text = access_text("1.2.3.4", line, 400, 0, 0.25);
    EXPECT_NE(text.find("\"GET /a\\x00b \"x\"\\x0a1.2.3.4 - - forged\\x1b[2J HTTP/1.0\" 400 0 0.250000\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST(EscapeControls, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"/plain/path?q=1", "/plain/path?q=1"},
        {std::string("\0", 1), "\\x00"},
        {"a\tb\rc\nd", "a\\x09b\\x0dc\\x0ad"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"\x1f \x7f", "\\x1f \\x7f"},
        // C1 controls, as UTF-8 (both bytes escaped) and as lone bytes.
        {"\xc2\x80|\xc2\x9b|\xc2\x9f", "\\xc2\\x80|\\xc2\\x9b|\\xc2\\x9f"},
        {"\x9b[2J\x80", "\\x9b[2J\\x80"},
        // A C1 byte left over from a broken sequence: a truncated character,
        // an overlong form, an encoded surrogate.
        {"\xe2\x82" "A", "\xe2\\x82" "A"},
        {"\xc0\x9b", "\xc0\\x9b"},
        {"\xed\xa0\x80", "\xed\xa0\\x80"},
        // Everything else byte for byte: blanks, quotes, backslashes, UTF-8
        // from U+00A0 up (whose later bytes may lie in 0x80 to 0x9f), and
        // bytes above 0x9f that are no UTF-8 at all.
        {" \"\\x41\\", " \"\\x41\\"},
        {"\xc2\xa0\xc3\xa9\xe2\x80\x9b\xe4\xb8\xad\xf0\x9f\x98\x80",
         "\xc2\xa0\xc3\xa9\xe2\x80\x9b\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"\xc3\xa9\xa0\xff", "\xc3\xa9\xa0\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}
