#include "platform/spawn.h"

#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

using namespace tolvane::platform;

namespace {

Completed run(const std::vector<std::string>& argv, SpawnOptions options = {}) {
    if (options.output == ChildOutput::Inherit) options.output = ChildOutput::Pipe;
    return run_and_capture(argv, options);
}

std::string status_field(const std::string& status, const std::string& name) {
    std::size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    std::size_t begin = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(begin, status.find('\n', begin) - begin);
}

}  // namespace

TEST(Spawn, ChildStartsWithDefaultSignalsAndNothingBlocked) {
    struct sigaction ignore {}, previous_pipe {}, previous_usr1 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_pipe);
    sigaction(SIGUSR1, &ignore, &previous_usr1);
    sigset_t block, previous_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &previous_mask);

    Completed done = run({"cat", "/proc/self/status"});

    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    sigaction(SIGUSR1, &previous_usr1, nullptr);
    EXPECT_EQ(status_field(done.output, "SigIgn"), "0000000000000000");  // glibc's own signals too
    EXPECT_EQ(status_field(done.output, "SigBlk"), "0000000000000000");
}

TEST(Spawn, OutputChoices) {
    const std::string script = "echo out; echo err >&2";
    struct Case {
        ChildOutput output;
        bool discard_stderr;
        std::string expected;
    };
    const Case cases[] = {
        {ChildOutput::Pipe, true, "out\n"},
        {ChildOutput::PipeWithStderr, false, "out\nerr\n"},
        {ChildOutput::PipeWithStderr, true, "out\nerr\n"},  // the pipe wins
    };
    for (const Case& c : cases) {
        SpawnOptions options;
        options.output = c.output;
        options.discard_stderr = c.discard_stderr;
        EXPECT_EQ(run_and_capture({"/bin/sh", "-c", script}, options).output, c.expected);
    }
}

TEST(Spawn, WorkingDirectoryAndExitStatus) {
    tolvane::testing::FixtureTree tree;
    SpawnOptions options;
    options.cwd = tree.root();
    Completed done = run({"/bin/sh", "-c", "pwd; exit 3"}, options);
    EXPECT_EQ(done.output, std::filesystem::canonical(tree.root()).string() + "\n");
    EXPECT_EQ(done.status, 3);
    EXPECT_EQ(run({"/bin/sh", "-c", "kill -TERM $$"}).status, -SIGTERM);
}

TEST(Spawn, FailuresToStartAreReportedWithTheirCause) {
    tolvane::testing::FixtureTree tree({{"not-executable", "#!/bin/sh\n"}});
    chmod(tree.path("not-executable").c_str(), 0644);
    SpawnOptions missing_dir;
    missing_dir.cwd = tree.path("missing");
    struct Case {
        std::vector<std::string> argv;
        SpawnOptions options;
        int error;
    };
    const Case cases[] = {
        {{"no-such-program-tolvane"}, {}, ENOENT},
        {{tree.path("no-such-file")}, {}, ENOENT},
        {{tree.path("not-executable")}, {}, EACCES},
        {{"/bin/true"}, missing_dir, ENOENT},
    };
    for (const Case& c : cases) {
        try {
            spawn(c.argv, c.options);
            ADD_FAILURE() << c.argv[0] << " started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << c.argv[0] << ": " << error.what();
        }
    }
}
