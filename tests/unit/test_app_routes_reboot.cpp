/*
 * Calls the reboot handler twice with no service program to be found and checks both halves of its
 * behaviour: an immediate success answer, and a failure report that a thread writes to standard
 * error later. PATH and standard error belong to the whole process, so the test swaps both, waits
 * for the two reports, and then puts standard error back before PATH.
 */
#include "app/routes/handlers.h"
#include "fixture_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using tolvane::app::Request;
using tolvane::testing::FixtureTree;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Standard error goes to a file while the test runs.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) {
        std::fflush(stderr);
        // Keeps a second descriptor on the real standard error, because the dup2 below closes
        // descriptor 2.
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_ = -1;
};

TEST(Reboot, AnswersAtOnceAndReportsAFailingRestartPerThread) {
    FixtureTree tree;
    tree.mkdir("empty-path");
    const std::string log = tree.path("stderr.txt");
    const char* old_path = std::getenv("PATH");
    // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
    const std::string saved_path = old_path != nullptr ? old_path : "";
    // No service program anywhere: the restart fails once its wait is over.
    setenv("PATH", tree.path("empty-path").c_str(), 1);

    std::string reports;
    {
        StderrToFile capture(log);
        Request request;
        request.method = "GET";
        request.target = request.path = "/reboot";
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 2; ++i) {
            const auto response = tolvane::app::reboot(request);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "{\"code\":1,\"message\":\"success\"}\n");
        }
        // Both calls together must stay under a second, so neither may wait for the restart to
        // fail.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        const std::regex header("Exception in thread Thread-([0-9]+):\n");
        while (std::chrono::steady_clock::now() < deadline) {
            reports = slurp(log);
            // The distance between the two iterators is the number of headers written so far;
            // polling ends at two, or at the deadline.
            if (std::distance(std::sregex_iterator(reports.begin(), reports.end(), header), std::sregex_iterator()) >= 2) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    setenv("PATH", saved_path.c_str(), 1);

    const std::regex header("Exception in thread Thread-([0-9]+):\n");
    std::vector<int> numbers;
    for (auto it = std::sregex_iterator(reports.begin(), reports.end(), header); it != std::sregex_iterator(); ++it) {
        numbers.push_back(std::stoi((*it)[1].str()));
    }
    ASSERT_EQ(numbers.size(), 2u) << reports;
    // The threads may report in either order, so 7 before 6 is put right here before the numbers
    // are compared as neighbours.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_NE(reports.find("Traceback (most recent call last):\n"), std::string::npos) << reports;
    EXPECT_NE(reports.find(": cannot start 'service': No such file or directory\n"), std::string::npos) << reports;
}

}  // namespace
