#include "platform/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

using namespace tolvane::platform;
using namespace std::string_literals;

namespace {

std::string access_text(std::string_view peer, std::string_view line, int status, long long bytes, double seconds,
                        std::size_t left_out = 0) {
    testing::internal::CaptureStderr();
    access_line(peer, line, status, bytes, seconds, left_out);
    return testing::internal::GetCapturedStderr();
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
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

// The request line is cut like other outside text; bytes the server dropped
// before (it keeps only the head of a long line) count in the mark.
TEST(AccessLine, CutsALongRequestLine) {
    struct Case {
        std::string line;
        std::size_t left_out;
        std::string written;
    };
    const std::string target(k_outside_text_limit - 4, 'a');
    const Case cases[] = {
        {"GET " + target, 0, "GET " + target},
        {"GET " + target + " HTTP/1.1", 0, "GET " + target + "\\[+9 bytes]"},
        {"GET " + target, 7680, "GET " + target + "\\[+7680 bytes]"},
        {std::string(8192, '\x9b'), 0, repeat("\\x9b", k_outside_text_limit) + "\\[+7680 bytes]"},
    };
    for (const Case& c : cases) {
        const std::string text = access_text("1.2.3.4", c.line, 414, 0, 0.0, c.left_out);
        EXPECT_NE(text.find("] \"" + c.written + "\" 414 0 0.000000\n"), std::string::npos) << text;
    }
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
        // The backslash, so that a client's "\x0a" or mark cannot pass for
        // the agent's own.
        {" \"\\x41\\", " \"\\x5cx41\\x5c"},
        {"\\[+5 bytes]", "\\x5c[+5 bytes]"},
        // C1 controls, as UTF-8 (both bytes escaped) and as lone bytes.
        {"\xc2\x80|\xc2\x9b|\xc2\x9f", "\\xc2\\x80|\\xc2\\x9b|\\xc2\\x9f"},
        {"\x9b[2J\x80", "\\x9b[2J\\x80"},
        // Line and paragraph separators, bidirectional embeddings,
        // overrides and isolates: every byte.
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
        {"\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
        {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        // Bytes of no valid character, each of them: a truncated character,
        // overlong forms, an encoded surrogate, beyond U+10FFFF, stray
        // continuation bytes, bytes that never occur in UTF-8.
        {"\xe2\x82" "A", "\\xe2\\x82A"},
        {"\xc0\x9b|\xc1\xbf|\xe0\x80\xaf", "\\xc0\\x9b|\\xc1\\xbf|\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80|\xf5\x80", "\\xf4\\x90\\x80\\x80|\\xf5\\x80"},
        {"\xc3\xa9\xa0\xbf\xff\xfe", "\xc3\xa9\\xa0\\xbf\\xff\\xfe"},
        {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        // Everything else as sent: blanks, quotes, and UTF-8 from U+00A0 up,
        // the neighbours of the hidden characters included.
        {"\xc2\xa0\xc3\xa9\xe2\x80\x9b\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xc3\xa9\xe2\x80\x9b\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// Outside text is cut to the limit before it is escaped, and a mark that no
// escaped text can hold says how many bytes were left out.
TEST(AppendOutsideText, CutsAndMarks) {
    const std::size_t limit = k_outside_text_limit;
    const std::string a(limit, 'a');
    const std::string e_acute = "\xc3\xa9";
    const std::string emoji = "\xf0\x9f\x98\x80";
    struct Case {
        const char* name;
        std::string in;
        std::size_t left_out;
        std::string out;
    };
    const Case cases[] = {
        {"at the limit", a, 0, a},
        {"one byte over", a + "b", 0, a + "\\[+1 bytes]"},
        {"dropped by the caller", a, 7, a + "\\[+7 bytes]"},
        {"dropped by the caller and cut", a + "bc", 7, a + "\\[+9 bytes]"},
        {"nothing kept", "", 3, "\\[+3 bytes]"},
        {"a character ending at the limit stays", a.substr(2) + e_acute + "b", 0,
         a.substr(2) + e_acute + "\\[+1 bytes]"},
        {"a character across the limit goes whole", a.substr(1) + e_acute, 0, a.substr(1) + "\\[+2 bytes]"},
        {"a four-byte character across the limit", a.substr(3) + emoji, 0, a.substr(3) + "\\[+4 bytes]"},
        {"invalid bytes are cut at the limit", a.substr(2) + "\xe2\x82x", 0,
         a.substr(2) + "\\xe2\\x82\\[+1 bytes]"},
        {"junk is cut before it is escaped", "a" + std::string(65000, '\x80'), 0,
         "a" + repeat("\\x80", limit - 1) + "\\[+64489 bytes]"},
    };
    for (const Case& c : cases) {
        std::string out = "kept|";
        append_outside_text(out, c.in, c.left_out);
        EXPECT_EQ(out, "kept|" + c.out) << c.name;
    }
}
