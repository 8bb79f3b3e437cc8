/*
 * Runs the /update handler on small shell scripts written into a scratch tree. The handler finds
 * extend/update-agent.sh below the working directory, makes it executable, runs it with that
 * directory as its one argument and answers what it printed to standard output. script writes the
 * file, enter then moves the process there, and TearDown moves it back. A script that is missing,
 * fails, is killed or prints bytes that are not UTF-8 ends in an exception.
 */
#include "app/routes/handlers.h"
#include "fixture_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using tolvane::app::Request;
using tolvane::app::Response;
using tolvane::testing::FixtureTree;

Request get_update() {
    Request request;
    request.method = "GET";
    request.target = request.path = "/update";
    return request;
}

// Runs the handler with `dir` (below a fresh tree) as the working directory.
class Update : public testing::Test {
protected:
    void TearDown() override {
        // Still empty if a test stopped before enter, and then there is nothing to go back to.
        if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    }
    void enter(const std::string& dir) {
        tree_.mkdir(dir);
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(tree_.path(dir));
    }
    void script(const std::string& dir, const std::string& body) {
        tree_.write(dir + "/extend/update-agent.sh", "#!/bin/sh\n" + body);
        // Starts without execute permission, so that the 0744 found after the call is the
        // handler's doing.
        ASSERT_EQ(chmod(tree_.path(dir + "/extend/update-agent.sh").c_str(), 0600), 0);
    }

    FixtureTree tree_;
    std::filesystem::path old_cwd_;
};

TEST_F(Update, AnswersTheScriptOutputWithItsArgument) {
    // A blank, a quote and shell syntax in the path must all stay plain path.
    const std::string dir = "it's a dir;$(false)";
    // If a shell expanded the path, $(false) would vanish from it and the blank would split it, so
    // args would not be 1. The line on standard error must not reach the message.
    script(dir, "printf 'dir=%s\\nargs=%s\\n' \"$1\" \"$#\"\necho to-stderr >&2\n");
    enter(dir);
    const Response response = tolvane::app::update(get_update());
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(response.status, 200);
    nlohmann::json expected = {{"code", 1}, {"message", "dir=" + cwd + "\nargs=1\n"}};
    EXPECT_EQ(nlohmann::json::parse(response.body), expected);
    struct stat st {};
    ASSERT_EQ(stat(tree_.path(dir + "/extend/update-agent.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);
}

TEST_F(Update, EmptyOutputIsAnEmptyMessage) {
    script("w", "exit 0\n");
    enter("w");
    EXPECT_EQ(tolvane::app::update(get_update()).body, "{\"code\":1,\"message\":\"\"}\n");
}

TEST_F(Update, NonAsciiOutputIsEscaped) {
    script("w", "printf '\\303\\251'\n");
    enter("w");
    EXPECT_EQ(tolvane::app::update(get_update()).body, "{\"code\":1,\"message\":\"\\u00e9\"}\n");
}

TEST_F(Update, FailuresThrow) {
    struct Case {
        const char* name;
        const char* body;  // nullptr: no script at all
    };
    const Case cases[] = {
        {"missing", nullptr},
        {"non_zero_status", "echo partial\nexit 3\n"},
        {"killed", "kill -TERM $$\n"},
        {"not_utf8", "printf '\\377'\n"},
    };
    for (const Case& c : cases) {
        const std::string dir = c.name;
        if (c.body != nullptr) script(dir, c.body);
        enter(dir);
        EXPECT_ANY_THROW(tolvane::app::update(get_update())) << c.name;
        // enter saves the current directory each time. Without this step the second case would
        // save the first case's directory, and TearDown would end up there.
        std::filesystem::current_path(old_cwd_);
    }
}

}  // namespace
