/*
 * Checks how body bytes become UTF-8 text under a given content type, how the charset name is
 * taken from that header, and which byte strings are valid UTF-8. A usable charset name goes
 * before the media type, and bytes that cannot be decoded turn into U+FFFD instead of failing the
 * call.
 */
#include "platform/charset.h"
#include "platform/utf8.h"

#include <gtest/gtest.h>

using namespace tolvane::platform;

TEST(Charset, DecodesBodyByContentType) {
    struct Case {
        std::string bytes;
        const char* content_type;
        std::string text;
    } cases[] = {
        // Without a charset: the media type decides.
        {"caf\xc3\xa9", "application/json", "caf\xc3\xa9"},
        {"caf\xe9", "application/json", "caf\xef\xbf\xbd"},
        {"caf\xe9", "text/plain", "caf\xc3\xa9"},
        {"caf\xc3\xa9", "text/plain", "caf\xc3\x83\xc2\xa9"},
        {"caf\xc3\xa9", "TEXT/HTML", "caf\xc3\x83\xc2\xa9"},
        // Neither text nor JSON: UTF-8 when the bytes are, ISO-8859-1 otherwise.
        {"caf\xc3\xa9", "", "caf\xc3\xa9"},
        {"caf\xc3\xa9", "application/octet-stream", "caf\xc3\xa9"},
        {"caf\xe9", "application/octet-stream", "caf\xc3\xa9"},
        // A named charset wins.
        {"caf\xc3\xa9", "text/plain; charset=utf-8", "caf\xc3\xa9"},
        {"caf\xe9", "application/json; charset=ISO-8859-1", "caf\xc3\xa9"},
        {"caf\xe9", "text/html; Charset = \"latin1\"", "caf\xc3\xa9"},
        {"\xa4", "text/plain; charset=iso-8859-15", "\xe2\x82\xac"},
        {"a\x81" "b", "text/plain; charset=windows-1252", "a\xef\xbf\xbd" "b"},
        {"a\xe9", "text/plain; charset=us-ascii", "a\xef\xbf\xbd"},
        {"caf\xc3\xa9", "text/plain; charset=no-such-charset", "caf\xc3\xa9"},
        {"caf\xc3\xa9", "text/plain; charset=utf-8//IGNORE", "caf\xc3\xa9"},
        // Ill-formed UTF-8: one U+FFFD per maximal ill-formed part.
        {"ab\xe2\x82", "application/json", "ab\xef\xbf\xbd"},
        {"\xe2\x82" "A", "application/json", "\xef\xbf\xbd" "A"},
        {"\xed\xa0\x80", "application/json", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf0\x9f\x98\x80", "application/json", "\xf0\x9f\x98\x80"},
        {"", "text/plain", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.content_type << " / " << c.bytes;
    }
}

TEST(Charset, FindsTheCharsetParameter) {
    // The name is returned in lower case, whatever the header used.
    EXPECT_EQ(content_type_charset("text/html; charset=UTF-8"), "utf-8");
    // Other parameters are skipped, and single quotes and the trailing space are stripped.
    EXPECT_EQ(content_type_charset("text/html;boundary=x; charset='latin1' "), "latin1");
    EXPECT_EQ(content_type_charset("text/html"), "");
    EXPECT_EQ(content_type_charset(""), "");
}

TEST(Charset, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8(""));
    // f4 8f bf bf is U+10FFFF, the highest code point, so it is the last four-byte sequence to
    // pass.
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf4\x8f\xbf\xbf"));
    EXPECT_FALSE(is_valid_utf8("\xc0\x80"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xed\xbf\xbf"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
}
