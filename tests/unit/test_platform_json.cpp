#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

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
