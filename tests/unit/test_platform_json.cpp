#include "platform/json.h"

#include <gtest/gtest.h>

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
