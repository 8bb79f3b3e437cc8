// Reply bodies as the address look-ups meet them.
#include "platform/charset.h"

#include <gtest/gtest.h>

using tolvane::platform::decode_body_text;
using tolvane::platform::decode_utf8_lossy;

namespace {

// One row of the table. The strings are built from C literals, so a body with a NUL byte would be
// cut off there.
struct TextCase {
    const char* content_type;
    std::string body;
    std::string expected;
};

class BodyText : public ::testing::TestWithParam<TextCase> {};

// The message names only the content type; rows that share one are told apart by the index in the
// test's name.
TEST_P(BodyText, DecodedByCharsetRules) {
    EXPECT_EQ(decode_body_text(GetParam().body, GetParam().content_type), GetParam().expected)
        << GetParam().content_type;
}

// The same byte depends on the charset: 80 is the euro sign in windows-1252 but outside us-ascii,
// so there it becomes U+FFFD. In "x\xe9y" read as JSON, e9 opens a three-byte sequence that y
// cannot continue, so only e9 is replaced and y survives.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyText,
    ::testing::Values(
        TextCase{"text/plain", "203.0.113.7\n", "203.0.113.7\n"},
        TextCase{"", "2001:db8::1", "2001:db8::1"},
        TextCase{"text/plain", "caf\xe9", "caf\xc3\xa9"},                      // ISO-8859-1 for text/*
        TextCase{"text/html; charset=UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        TextCase{"text/html; charset=\"utf-8\"", "a\xff" "b", "a\xef\xbf\xbd" "b"},
        TextCase{"application/json", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},    // UTF-8 for JSON
        TextCase{"application/json", "x\xe9y", "x\xef\xbf\xbdy"},
        TextCase{"application/octet-stream", "caf\xc3\xa9", "caf\xc3\xa9"},    // detected: UTF-8
        TextCase{"application/octet-stream", "caf\xe9", "caf\xc3\xa9"},        // detected: Latin-1
        TextCase{"text/plain; charset=us-ascii", "a\x80", "a\xef\xbf\xbd"},
        TextCase{"text/plain; charset=windows-1252", "\x80", "\xe2\x82\xac"},
        TextCase{"text/plain; charset=no-such-charset", "ok\xff", "ok\xef\xbf\xbd"},
        TextCase{"text/plain; Charset=ISO-8859-1", "\xe9", "\xc3\xa9"},
        TextCase{"text/plain; charset=shift_jis", "a\x82", "a\xef\xbf\xbd"}));

// e2 82 is the start of a well-formed sequence and is replaced as one unit. c0 can never start
// one, and ed cannot be followed by a0, so in those inputs each byte gets its own U+FFFD.
TEST(LossyUtf8, IllFormedSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(decode_utf8_lossy(""), "");
    EXPECT_EQ(decode_utf8_lossy("\xe2\x82\xac"), "\xe2\x82\xac");
    EXPECT_EQ(decode_utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");               // truncated: one replacement
    EXPECT_EQ(decode_utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");   // overlong
    EXPECT_EQ(decode_utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
    EXPECT_EQ(decode_utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

}  // namespace
