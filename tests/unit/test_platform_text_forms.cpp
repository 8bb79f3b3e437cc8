/*
 * Checks two text conversions: quoting a string as a single shell word, and writing a double as
 * its shortest round-trip decimal.
 */
#include "platform/text_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using tolvane::platform::real_text;
using tolvane::platform::shell_quote;

TEST(ShellQuote, SingleQuotesWithEscapedQuotes) {
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("example.com"), "'example.com'");
    // A quote cannot appear inside single quotes, so the quoting closes, adds an escaped quote and
    // reopens.
    EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
    EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
    EXPECT_EQ(shell_quote("$(x) `y` \\ \n"), "'$(x) `y` \\ \n'");
}

TEST(RealText, ShortestRoundTripInPythonLayout) {
    // The pairs around the layout limits matter most: 0.0001 and 1e15 stay positional, while 1e-05
    // and 1e16 take an exponent.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},     {2.5, "2.5"},           {-0.5, "-0.5"},          {0.0001, "0.0001"},
        {1e-05, "1e-05"}, {1e16, "1e+16"},        {1e15, "1000000000000000.0"},
        {0.1, "0.1"},     {123456.789, "123456.789"}, {1.5e300, "1.5e+300"},
    };
    for (const auto& c : cases) EXPECT_EQ(real_text(c.value), c.text) << c.text;
    EXPECT_THROW(real_text(std::nan("")), std::domain_error);
    EXPECT_THROW(real_text(INFINITY), std::domain_error);
}
