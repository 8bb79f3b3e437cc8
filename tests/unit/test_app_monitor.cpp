/*
 * Calls the monitor handler directly with an empty request, without router or token, and checks
 * both the form of the answer and the record in it: compact JSON, one closing line feed, 21 keys
 * in sorted order.
 */
#include <gtest/gtest.h>

#include "app/routes/handlers.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(MonitorRoute, AnswersTheRecordInTheAnswerForm) {
    tolvane::app::Response response = tolvane::app::monitor(tolvane::app::Request{});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    ASSERT_FALSE(response.body.empty());
    EXPECT_EQ(response.body.back(), '\n');
    EXPECT_EQ(response.body.find(' '), std::string::npos);  // compact
    auto record = nlohmann::json::parse(response.body);
    EXPECT_EQ(record.size(), 21u);
    EXPECT_TRUE(record["cpu"].is_number_float());
    // Keys come out sorted: cpu first, uptime last.
    EXPECT_EQ(response.body.rfind("{\"cpu\":", 0), 0u);
    // The plain json type sorts keys itself, so only ordered_json shows the order they were sent
    // in.
    const auto in_order = nlohmann::ordered_json::parse(response.body);
    std::vector<std::string> keys;
    for (const auto& item : in_order.items()) keys.push_back(item.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.back(), "uptime");
}

}  // namespace
