/*
 * Checks how child processes are started: the signal state they inherit, where their output goes,
 * their working directory, their exit status and the errors for those that cannot start. Signal
 * state is observed from outside the library by letting cat print its own /proc/self/status and
 * comparing the masks. To control the state a process starts with, one test runs this test binary
 * again through a shell, and the second process writes its findings to a file named in an
 * environment variable.
 */
#include "platform/spawn.h"

#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <system_error>

using namespace tolvane::platform;

namespace {

// Turns Inherit into Pipe, so that the child's text arrives in Completed::output; other output
// choices pass unchanged.
Completed run(const std::vector<std::string>& argv, SpawnOptions options = {}) {
    if (options.output == ChildOutput::Inherit) options.output = ChildOutput::Pipe;
    return run_and_capture(argv, options);
}

// The name is searched with a newline before it and a colon after it, so it matches only a whole
// field name at the start of a line. The offset of 2 skips those two characters: for
// "\nSigIgn:\t0" the search for the value begins at index 8, the tab. A field that is not found
// gives an empty string.
std::string status_field(const std::string& status, const std::string& name) {
    std::size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    std::size_t begin = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(begin, status.find('\n', begin) - begin);
}

// An empty string makes stoull throw, so a missing field ends the test instead of passing as an
// empty mask.
std::uint64_t signal_bits(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

// Signal n occupies bit n - 1 in the /proc masks: SIGHUP, number 1, gives 0x1, and SIGPIPE, number
// 13, gives 0x1000.
std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string own_status() { return slurp("/proc/self/status"); }

// Set by the test below when it starts this binary again as a stand-in
// agent: the file that receives what that agent's child sees.
constexpr const char* k_probe_env = "TOLVANE_SPAWN_PROBE_OUT";

}  // namespace

// Signals changed at run time are undone in the child; what the process was
// started with stays (SIGPIPE excepted), and the calling thread's mask does
// not leak.
TEST(Spawn, ChildGetsTheSignalStateTheProcessStartedWith) {
    // Must be read before the dispositions below change, since it is the record of the state to
    // which the child is compared.
    const std::string own = own_status();
    struct sigaction ignore {}, previous_pipe {}, previous_usr1 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_pipe);
    sigaction(SIGUSR1, &ignore, &previous_usr1);
    sigset_t block, previous_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &previous_mask);

    Completed done = run({"cat", "/proc/self/status"});

    // The mask and handlers are restored before the checks, so a failed expectation leaves no
    // altered signals to later tests.
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
    sigaction(SIGUSR1, &previous_usr1, nullptr);
    EXPECT_EQ(signal_bits(status_field(done.output, "SigIgn")),
              signal_bits(status_field(own, "SigIgn")) & ~bit(SIGPIPE));
    EXPECT_EQ(status_field(done.output, "SigBlk"), status_field(own, "SigBlk"));
}

// The stand-in agent: ignores SIGPIPE and catches SIGINT as the agent does,
// spawns from a thread that blocks everything, and records what the child got.
TEST(SpawnProbe, RecordsTheChildSignalState) {
    const char* out = std::getenv(k_probe_env);
    // In an ordinary run the variable is unset and this test has nothing to record.
    if (out == nullptr) GTEST_SKIP() << "run by ChildKeepsSignalsIgnoredAtStart";
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, [](int) {});
    std::string status;
    // The signal mask belongs to a thread, so only this thread blocks everything. The join makes
    // status complete before it is written out.
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        status = run({"cat", "/proc/self/status"}).output;
    }).join();
    std::ofstream(out) << status;
}

TEST(Spawn, ChildKeepsSignalsIgnoredAtStart) {
    tolvane::testing::FixtureTree tree;
    const std::string out = tree.path("child-status");
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    setenv(k_probe_env, out.c_str(), 1);
    // nohup-like: SIGHUP ignored, and SIGINT too, as for a background job.
    Completed done = run({"/bin/sh", "-c",
                          "trap '' HUP INT; exec \"$0\" --gtest_filter=SpawnProbe.RecordsTheChildSignalState",
                          self});
    unsetenv(k_probe_env);
    ASSERT_EQ(done.status, 0) << done.output;
    const std::string child = slurp(out);
    const std::uint64_t ignored = signal_bits(status_field(child, "SigIgn"));
    // INT is expected although the probe installed a handler for it, because the state at its
    // start counts. HUP and INT are added to whatever this process already ignores.
    const std::uint64_t expected = signal_bits(status_field(own_status(), "SigIgn")) | bit(SIGHUP) | bit(SIGINT);
    EXPECT_EQ(ignored, expected & ~bit(SIGPIPE)) << child;
    EXPECT_EQ(status_field(child, "SigBlk"), status_field(own_status(), "SigBlk"));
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
    // The fixture path is made canonical because pwd may print it with symbolic links resolved.
    EXPECT_EQ(done.output, std::filesystem::canonical(tree.root()).string() + "\n");
    EXPECT_EQ(done.status, 3);
    // Death by a signal is reported as the negated signal number, which keeps it apart from exit
    // codes such as the 3 above.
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
            // The reason once, after the program it concerns.
            EXPECT_EQ(std::string(error.what()), "cannot start '" + c.argv[0] + "': " + std::strerror(c.error));
        }
    }
}
