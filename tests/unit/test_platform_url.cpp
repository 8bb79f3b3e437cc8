/*
 * Checks percent decoding and the lookup of a key in a query string, whose values come back
 * decoded.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

using namespace tolvane::platform;

// Incomplete or non-hexadecimal escapes stay as written, and a plus becomes a space only when the
// flag asks for it.
TEST(PercentDecode, Table) {
    struct Case {
        const char* in;
        bool plus;
        const char* out;
    } cases[] = {
        {"/check%5Fssl", false, "/check_ssl"}, {"a+b", false, "a+b"}, {"a+b", true, "a b"},
        {"100%", false, "100%"},               {"%zz%4", false, "%zz%4"}, {"%C3%A9", false, "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}

// A key without a value gives empty text; only an absent key gives nullopt.
TEST(FirstQueryValue, FirstOfRepeatedKeysAndEmptyValues) {
    EXPECT_EQ(first_query_value("domain=a.com&domain=b.com", "domain"), "a.com");
    EXPECT_EQ(first_query_value("port=&domain=x", "port"), "");
    EXPECT_EQ(first_query_value("port", "port"), "");
    EXPECT_EQ(first_query_value("domain=a%20b+c", "domain"), "a b c");
    EXPECT_EQ(first_query_value("other=1", "port"), std::nullopt);
}
