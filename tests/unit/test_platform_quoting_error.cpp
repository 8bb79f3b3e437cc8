#include "platform/quoting_error.h"

#include "platform/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace tolvane::platform;

// The quote costs at most the printed part, whatever its size, and a record
// writes it as outside text between the agent's own words.
TEST(QuotingError, KeepsWhatIsPrintedAndCountsTheRest) {
    const std::size_t limit = k_outside_text_limit;
    struct Case {
        const char* name;
        std::string quote;
        std::string written;  // between the quotes
        std::size_t what_quote;  // bytes of the quote in what()
    };
    const Case cases[] = {
        {"short", "a\\b\n", "a\\x5cb\\x0a", 4},
        {"64 KiB of junk", "a" + std::string(65000, '\x80'),
         "a" + [&] {
             std::string s;
             for (std::size_t i = 1; i < limit; ++i) s += "\\x80";
             return s;
         }() + "\\[+64489 bytes]",
         limit + 1},
        {"a character across the limit", std::string(limit - 1, 'a') + "\xc3\xa9z",
         std::string(limit - 1, 'a') + "\\[+3 bytes]", limit + 1},
    };
    for (const Case& c : cases) {
        const QuotingError error("int: '", c.quote, "'");
        EXPECT_EQ(std::string(error.what()), "int: '" + c.quote.substr(0, c.what_quote) + "'") << c.name;
        EXPECT_EQ(error_text(error), "int: '" + c.written + "'") << c.name;
    }
}

// Any other error's text may quote anything: all of it is outside text.
TEST(QuotingError, OtherErrorsAreOutsideTextWhole) {
    EXPECT_EQ(error_text(std::runtime_error("a\nb\\")), "a\\x0ab\\x5c");
    const std::runtime_error long_error(std::string(k_outside_text_limit + 1, 'e'));
    EXPECT_EQ(error_text(long_error), std::string(k_outside_text_limit, 'e') + "\\[+1 bytes]");
}
