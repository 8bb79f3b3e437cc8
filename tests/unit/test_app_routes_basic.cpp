/*
 * Checks that the heartbeat answer is byte for byte what the general JSON writer gives for the
 * same code, uuid and time.
 */
#include "app/routes/handlers.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolvane::app;

TEST(Heartbeat, BodyIsTheAnswerFormOfCodeAndData) {
    struct Case {
        std::string uuid;
        double time;
    };
    // 1e21 and the whole number 1765999999.0 test how numbers are written; the last uuid is not
    // valid UTF-8.
    const Case cases[] = {
        {"0b7f6a52-1c41-4c41-9d1e-000000000001", 1797543116.1530137},
        {"u-1", 1765999999.0},
        {"", 0.5},
        {"\xc3\xa9-\"quoted\"-\\", 1e21},
        {"u-1", 1765999999.25},  // same uuid again after another one
        {"bad \xfe byte", 1765999999.125},
    };
    for (const Case& c : cases) {
        nlohmann::json tree = {{"code", 1}, {"data", {{"uuid", c.uuid}, {"time", c.time}}}};
        EXPECT_EQ(heartbeat_body(c.uuid, c.time), tolvane::platform::answer_json(tree)) << c.uuid;
    }
}
