#include <gtest/gtest.h>

#include "app/routes/handlers.h"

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
    EXPECT_NE(response.body.find("\"uptime\":"), std::string::npos);
}

}  // namespace
