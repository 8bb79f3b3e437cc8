/*
 * Checks that the version text follows an environment variable at each call, and that a restart
 * waits, finds `service` on PATH and runs it. PATH belongs to the whole process, so each restart
 * test changes it, makes the call and puts the old value back. The planted scripts leave files in
 * their tree, and those files are the evidence read afterwards.
 */
#include "model/version.h"

#include "fixture_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string>
#include <system_error>

using namespace tolvane::model;
using tolvane::testing::FixtureTree;

namespace {

TEST(Version, ReadAfreshFromTheEnvironment) {
    unsetenv("TOLVANE_AGENT_VERSION");
    EXPECT_EQ(version(), "0.0.0");
    setenv("TOLVANE_AGENT_VERSION", "1.1.2", 1);
    EXPECT_EQ(version(), "1.1.2");
    // A variable that is set but empty comes back as empty text; 0.0.0 stands in only for an unset
    // one.
    setenv("TOLVANE_AGENT_VERSION", "", 1);
    EXPECT_EQ(version(), "");
    unsetenv("TOLVANE_AGENT_VERSION");
}

// Puts a fake `service` first on PATH for the life of the object.
class FakeService {
public:
    explicit FakeService(const std::string& body) {
        std::string script = tree_.path("bin/service");
        tree_.write("bin/service", "#!/bin/sh\n" + body);
        chmod(script.c_str(), 0755);
        const char* old = std::getenv("PATH");
        // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
        old_path_ = old != nullptr ? old : "";
        setenv("PATH", (tree_.path("bin") + ":" + old_path_).c_str(), 1);
    }
    // The body runs before the members are destroyed, so PATH stops naming the tree before tree_
    // goes away.
    ~FakeService() { setenv("PATH", old_path_.c_str(), 1); }
    std::string path(const std::string& relative) const { return tree_.path(relative); }

private:
    FixtureTree tree_;
    std::string old_path_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Restart, RunsServiceDirectlyWithOnlyStandardDescriptors) {
    FakeService fake(
        "out=$(dirname \"$0\")/../calls\n"
        "printf '%s|' \"$@\" >> \"$out\"\n"
        "if [ -e /proc/self/fd/200 ]; then echo leaked >> \"$out\"; else echo closed >> \"$out\"; fi\n");
    // Stands in for the listening socket: open, not close-on-exec.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The script probes this same number. dup2 gives a copy without close-on-exec, so the copy
    // reaches the script unless restart keeps it out.
    ASSERT_EQ(dup2(fd, 200), 200);
    close(fd);
    restart(std::chrono::milliseconds(0));
    close(200);
    // printf puts a bar after each argument, so two arguments and the probe's answer make one
    // line.
    EXPECT_EQ(slurp(fake.path("calls")), "tolvane-agent|restart|closed\n");
}

TEST(Restart, NonZeroExitIsIgnored) {
    FakeService fake("touch \"$(dirname \"$0\")/../ran\"\nexit 1\n");
    EXPECT_NO_THROW(restart(std::chrono::milliseconds(0)));
    EXPECT_EQ(access(fake.path("ran").c_str(), F_OK), 0);
}

TEST(Restart, MissingProgramFailsAfterTheWait) {
    FixtureTree empty;
    const char* old = std::getenv("PATH");
    std::string old_path = old != nullptr ? old : "";
    setenv("PATH", empty.root().c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(restart(), std::system_error);
    auto waited = std::chrono::steady_clock::now() - start;
    // Put back before the time checks, so their outcome cannot leave PATH changed.
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_GE(waited, std::chrono::seconds(3));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(Restart, NotExecutableFails) {
    FakeService fake("exit 0\n");
    chmod(fake.path("bin/service").c_str(), 0644);
    // A non-executable file is passed over on PATH; the system one may exist,
    // so give PATH only the fake directory.
    const char* old = std::getenv("PATH");
    std::string old_path = old != nullptr ? old : "";
    setenv("PATH", fake.path("bin").c_str(), 1);
    EXPECT_THROW(restart(std::chrono::milliseconds(0)), std::system_error);
    // Brings back the PATH that still has the fake directory in front; the destructor of fake then
    // restores the original.
    setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
