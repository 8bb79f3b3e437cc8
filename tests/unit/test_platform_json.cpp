#include "platform/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>

using tolvane::platform::answer_json;

TEST(AnswerJson, CompactSortedAsciiWithFinalLineFeed) {
    nlohmann::json value = {{"data", {{"z", 1}, {"a", "\xc3\xa9"}}}, {"code", 1}};
    EXPECT_EQ(answer_json(value), "{\"code\":1,\"data\":{\"a\":\"\\u00e9\",\"z\":1}}\n");
}

TEST(AnswerJson, FloatsInShortestRoundTripForm) {
    EXPECT_EQ(answer_json(nlohmann::json(0.0)), "0.0\n");
    EXPECT_EQ(answer_json(nlohmann::json(12.5)), "12.5\n");
    EXPECT_EQ(answer_json(nlohmann::json(1765998816.123456)), "1765998816.123456\n");
}

TEST(AnswerJson, DirectPiecesMatchTheTreeForm) {
    using tolvane::platform::answer_string;
    using tolvane::platform::append_answer_float;
    auto float_text = [](double value) {
        std::string out;
        append_answer_float(out, value);
        return out + "\n";
    };
    const double values[] = {0.0, -0.0, 1.0, -2.5, 1765998816.123456, 1797543116.1530137, 1e-7, 5e-324,
                             1.7976931348623157e308, 1e16, 1e21, 123456789012345680.0, 0.1,
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values) EXPECT_EQ(float_text(v), answer_json(nlohmann::json(v))) << v;
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        ASSERT_EQ(float_text(v), answer_json(nlohmann::json(v))) << bits;
    }
    for (std::string text : {"", "plain", "q\"uote\\back", "\xc3\xa9t\xc3\xa9", "bad \xff byte", "tab\tnl\n"}) {
        EXPECT_EQ(answer_string(text) + "\n", answer_json(nlohmann::json(text))) << text;
    }
}

namespace {

std::string float_text(double value) {
    std::string out;
    tolvane::platform::append_answer_float(out, value);
    return out;
}

}  // namespace

// The digits are the shortest that read back to the same value, and of those
// the closest; the layout stays the one the answers always had ("1.0", up to
// 15 integer digits plain, exponents with a sign and two digits at least).
TEST(AnswerJson, FloatTextTable) {
    const std::pair<double, const char*> cases[] = {
        // The JSON library's own routine writes ...6542661, ...9135709: one digit too many.
        {1797551327.654266, "1797551327.654266"},
        {1772100579.913571, "1772100579.913571"},
        // It writes ...8551703 and ...4184814: as short, but not the closest.
        {1700397295.8551702, "1700397295.8551702"},
        {1784563237.4184813, "1784563237.4184813"},
        // An exact tie between two 17-digit texts goes to the even digit.
        {1647124473.72265625, "1647124473.7226562"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {12.25, "12.25"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1e+15"},
        {1234567890123456.0, "1.234567890123456e+15"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-1.2345e-7, "-1.2345e-07"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(float_text(value), text);
        EXPECT_EQ(answer_json(nlohmann::json{{"time", value}}), std::string("{\"time\":") + text + "}\n");
    }
}

// Heartbeat times as the clock gives them, checked against glibc: the text
// reads back to the value, and it has the digits of the shortest %.*e text
// that does, which printf rounds correctly (so it is also the closest).
TEST(AnswerJson, TimestampsAreShortestAndClosest) {
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::int64_t> nanoseconds(1'600'000'000'000'000'000, 2'100'000'000'000'000'000);
    auto significant_digits = [](const std::string& text) {
        std::string digits;
        for (char c : text.substr(0, text.find('e'))) {
            if (c >= '0' && c <= '9') digits += c;
        }
        digits.erase(0, digits.find_first_not_of('0'));
        digits.erase(digits.find_last_not_of('0') + 1);
        return digits;
    };
    for (int i = 0; i < 200000; ++i) {
        const double time = std::chrono::duration<double>(std::chrono::nanoseconds(nanoseconds(random))).count();
        const std::string text = float_text(time);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), time) << text;
        // A precision that reads back implies that every higher one does, so
        // search down from 16 digits (most times need 16 or 17).
        auto nearest = [time](int precision) {
            char out[40];
            std::snprintf(out, sizeof out, "%.*e", precision, time);
            return std::string(out);
        };
        auto reads_back = [time](const std::string& t) { return std::strtod(t.c_str(), nullptr) == time; };
        std::string shortest = nearest(15);
        if (!reads_back(shortest)) {
            shortest = nearest(16);
        } else {
            for (int precision = 14; precision >= 0 && reads_back(nearest(precision)); --precision) {
                shortest = nearest(precision);
            }
        }
        ASSERT_EQ(significant_digits(text), significant_digits(shortest)) << text << " " << shortest;
    }
}

// Every finite double keeps the layout of the JSON library's routine: the same
// choice between plain and exponent form, at the same exponent.
TEST(AnswerJson, LayoutMatchesTheLibraryForm) {
    std::mt19937_64 random(13);
    for (int i = 0; i < 100000; ++i) {
        std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        char buffer[64];
        const std::string library(buffer, nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value));
        const std::string ours = float_text(value);
        ASSERT_EQ(std::strtod(ours.c_str(), nullptr), value) << ours;
        ASSERT_LE(ours.size(), library.size()) << ours << " " << library;
        const auto e_library = library.find('e'), e_ours = ours.find('e');
        ASSERT_EQ(e_ours == std::string::npos, e_library == std::string::npos) << ours << " " << library;
        if (e_ours != std::string::npos) {
            ASSERT_EQ(ours.substr(e_ours), library.substr(e_library)) << ours << " " << library;
        }
    }
}
