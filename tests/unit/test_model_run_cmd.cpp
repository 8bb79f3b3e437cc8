/*
 * Runs real shell commands through run_cmd and checks the triple it returns: the status, the
 * output on success, and the error text otherwise. Most groups share one pattern: capture stderr,
 * run the command, then compare both the triple and the log record, with elapsed time used to tell
 * apart the ways a run can end. The interrupt tests install a counting SIGINT handler first, so
 * they can show that a signal during a run stays with the runner and that the old handling is back
 * afterwards. The limit tests rely on waiting in 5-second steps, which makes them slow. Locale,
 * signal actions and environment are process-wide, so the tests that change them also restore
 * them.
 */
#include "model/run_cmd.h"

#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using tolvane::model::CommandResult;
using tolvane::model::decode_locale_text;
using tolvane::model::run_cmd;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}


// Switches LC_CTYPE for one test and puts the old one back.
class CtypeLocale {
public:
    // The old name is copied into a string before the switch, because the buffer that setlocale
    // returns may be overwritten by the next call.
    explicit CtypeLocale(const char* name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

// Stands in for the server's own SIGINT handling: counts what reaches it.
std::atomic<int> g_server_interrupts{0};
// This runs in signal context, so it does no more than one atomic increment.
extern "C" void server_on_interrupt(int) { g_server_interrupts.fetch_add(1); }

// Resets the counter and installs the counting handler for the length of one test. It must be
// created before run_cmd is called, so that the runner finds this handler in place and has
// something to put back.
class ServerInterruptHandler {
public:
    ServerInterruptHandler() {
        g_server_interrupts = 0;
        struct sigaction action {};
        action.sa_handler = server_on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &saved_);
    }
    ~ServerInterruptHandler() { sigaction(SIGINT, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

void expect_triple(const CommandResult& r, int status, std::optional<std::string> result,
                   const std::string& err) {
    EXPECT_EQ(r.exec_status, status);
    EXPECT_EQ(r.exec_result, result);
    EXPECT_EQ(r.exec_err, err);
}

// ---- outcomes without a time limit ---------------------------------------

struct OutcomeCase {
    const char* name;
    const char* cmd;
    int status;
    std::optional<std::string> result;
    std::string err;
};

// GoogleTest finds this by argument lookup and prints the command when a case fails, instead of
// the raw bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.cmd; }

class RunCmdOutcome : public testing::TestWithParam<OutcomeCase> {};

// A command that ends with a non-zero status or by a signal must leave stderr empty. Log records
// are kept for runs that the runner itself could not complete.
TEST_P(RunCmdOutcome, GivesTheTriple) {
    const OutcomeCase& c = GetParam();
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd(c.cmd);
    std::string log = testing::internal::GetCapturedStderr();
    expect_triple(r, c.status, c.result, c.err);
    EXPECT_EQ(log, "") << "a shell status is an outcome, not a failure";
}

// Line ends are converted first and then one final line feed is dropped: 'a\r\nb\r\n' becomes
// "a\nb\n" and then "a\nb". With a non-zero status the same text moves to the error field and the
// result stays empty. A death by signal gives the negated signal number. In the background case
// the subshell keeps the pipe open, so output ends only when it exits after 0.3 s. The shell error
// text has the form that dash prints as /bin/sh.
INSTANTIATE_TEST_SUITE_P(
    Table, RunCmdOutcome,
    testing::Values(
        OutcomeCase{"FinalLineFeedRemoved", "printf 'abc\\n'", 0, "abc", ""},
        OutcomeCase{"NoFinalLineFeed", "printf abc", 0, "abc", ""},
        OutcomeCase{"OnlyOneOfTwoLineFeedsRemoved", "printf 'abc\\n\\n'", 0, "abc\n", ""},
        OutcomeCase{"NoOutput", "true", 0, "", ""},
        OutcomeCase{"NonZeroStatus", "printf 'oops\\n'; exit 3", 3, std::nullopt, "oops"},
        OutcomeCase{"Status255", "exit 255", 255, std::nullopt, ""},
        OutcomeCase{"StderrInterleaved", "echo out1; echo err1 >&2; echo out2; echo err2 >&2",
                    0, "out1\nerr1\nout2\nerr2", ""},
        OutcomeCase{"ShellErrorInOutput", "echo x; no_such_command_here_xyz", 127,
                    std::nullopt, "x\n/bin/sh: 1: no_such_command_here_xyz: not found"},
        OutcomeCase{"CrLfBecomesLf", "printf 'a\\r\\nb\\r\\n'", 0, "a\nb", ""},
        OutcomeCase{"LoneCrBecomesLf", "printf 'a\\rb\\r'", 0, "a\nb", ""},
        OutcomeCase{"TwoCrLfKeepOne", "printf 'a\\r\\n\\r\\n'", 0, "a\n", ""},
        OutcomeCase{"Signal15", "echo before; kill -15 $$", -15, std::nullopt, "before"},
        OutcomeCase{"Signal9", "echo before; kill -9 $$", -9, std::nullopt, "before"},
        OutcomeCase{"BackgroundHolderIsWaitedFor", "(sleep 0.3; echo late) & echo early", 0,
                    "early\nlate", ""},
        OutcomeCase{"LargeOutput", "head -c 300000 /dev/zero | tr '\\0' x | wc -c", 0,
                    "300000", "" }),
    [](const auto& info) { return std::string(info.param.name); });

// One million bytes is more than a Linux pipe holds by default, so the runner has to read while
// the command is still writing. If it waited for the exit first, both sides would block.
TEST(RunCmd, CollectsOutputLargerThanThePipeWithoutLimit) {
    CommandResult r = run_cmd("head -c 1000000 /dev/zero | tr '\\0' y");
    ASSERT_EQ(r.exec_status, 0);
    ASSERT_TRUE(r.exec_result);
    EXPECT_EQ(*r.exec_result, std::string(1000000, 'y'));
}

TEST(RunCmd, LimitZeroMeansNoLimit) {
    auto start = Clock::now();
    expect_triple(run_cmd("sleep 0.2; echo done", 0.0), 0, "done", "");
    // Even one step of a time limit would take 5 seconds, so staying under 3 shows that 0.0 takes
    // the path without a limit.
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST(RunCmd, ChildSeesOnlyDescriptorsZeroToTwo) {
    int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    // `$$` expands to the shell's own pid, so the listing shows what the shell was given. The
    // descriptor opened above would appear as a further number if it were inherited.
    CommandResult r = run_cmd("ls /proc/$$/fd");
    close(fd);
    ASSERT_EQ(r.exec_status, 0);
    EXPECT_EQ(r.exec_result, "0\n1\n2");
}

TEST(RunCmd, ChildStartsWithDefaultBrokenPipeAction) {
    // With SIGPIPE ignored in the child, yes would see EPIPE and complain.
    struct sigaction ignore {}, saved {};
    // An ignored signal stays ignored across exec, unlike one with a handler, so the child gets
    // the default action only if the runner resets it.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    CommandResult r = run_cmd("yes | head -n 1");
    sigaction(SIGPIPE, &saved, nullptr);
    expect_triple(r, 0, "y", "");
}

TEST(RunCmd, InheritsTheEnvironment) {
    setenv("TOLVANE_RUN_CMD_TEST", "inherited", 1);
    CommandResult r = run_cmd("echo \"$TOLVANE_RUN_CMD_TEST\"");
    unsetenv("TOLVANE_RUN_CMD_TEST");
    expect_triple(r, 0, "inherited", "");
}

TEST(RunCmd, EmbeddedNulIsAFailure) {
    // The length is given because a plain C string would end at the NUL. The 8 bytes are `echo a`,
    // the NUL and `b`.
    std::string cmd("echo a\0b", 8);
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd(cmd);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.exec_status, -1);
    EXPECT_FALSE(r.exec_result);
    EXPECT_FALSE(r.exec_err.empty());
    // The record stays readable: the NUL is written escaped.
    EXPECT_EQ(log, "ERROR:root:cmd:echo a\\x00b error:" + r.exec_err + "\n");
}

// ---- decoding --------------------------------------------------------------

TEST(RunCmd, UndecodableOutputIsAFailureWithOneRecord) {
    // In the C locale only ASCII bytes decode. The printf below turns \377 into the single byte
    // 0xff, and the error text has to name it.
    CtypeLocale c("C");
    ASSERT_TRUE(c.ok());
    const std::string cmd = "printf 'a\\377b'";
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd(cmd);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.exec_status, -1);
    EXPECT_FALSE(r.exec_result);
    EXPECT_NE(r.exec_err.find("0xff"), std::string::npos) << r.exec_err;
    // The command's backslash is written escaped, as outside text.
    EXPECT_EQ(log, "ERROR:root:cmd:printf 'a\\x5c377b' error:" + r.exec_err + "\n");
}

TEST(RunCmd, UndecodableOutputFailsAlsoOnNonZeroStatus) {
    CtypeLocale c("C");
    ASSERT_TRUE(c.ok());
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd("printf '\\200'; exit 4");
    testing::internal::GetCapturedStderr();
    // Decoding takes precedence over the shell's status: the byte 0x80 gives -1, and the 4 from
    // `exit 4` is not reported.
    EXPECT_EQ(r.exec_status, -1);
}

TEST(RunCmd, Utf8LocaleDecodesUtf8) {
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.ok()) GTEST_SKIP() << "no C.UTF-8 locale";
    // The octal escapes \303\251 are the bytes c3 a9, the UTF-8 form of one accented letter. They
    // come back unchanged, and only the final line feed is removed.
    expect_triple(run_cmd("printf 'caf\\303\\251\\n'"), 0, "caf\xc3\xa9", "");
}

struct DecodeCase {
    const char* name;
    const char* locale;
    std::string bytes;
    bool ok;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeLocaleText : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLocaleText, IsStrict) {
    const DecodeCase& c = GetParam();
    CtypeLocale loc(c.locale);
    if (!loc.ok()) GTEST_SKIP() << "no locale " << c.locale;
    // Decoding checks the bytes but does not convert them: valid input comes back identical, and
    // invalid input throws instead of being replaced or shortened.
    if (c.ok) {
        EXPECT_EQ(decode_locale_text(c.bytes), c.bytes);
    } else {
        EXPECT_THROW(decode_locale_text(c.bytes), std::runtime_error);
    }
}

// The rejected rows sit next to the limits of UTF-8. c0 af and e0 80 af are overlong forms of the
// slash, 0x2f. ed a0 80 would be the surrogate U+D800. f4 8f bf bf is U+10FFFF, the last valid
// code point, so f4 90 80 80 is one too high. e2 82 lacks the third byte of its sequence.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeLocaleText,
    testing::Values(
        DecodeCase{"AsciiPlain", "C", "plain text\n", true},
        DecodeCase{"AsciiRejectsHighByte", "C", "caf\xc3\xa9", false},
        DecodeCase{"PosixIsAscii", "POSIX", "\x80", false},
        DecodeCase{"Utf8TwoThreeFour", "C.UTF-8", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        DecodeCase{"Utf8Max", "C.UTF-8", "\xf4\x8f\xbf\xbf", true},
        DecodeCase{"Utf8LoneContinuation", "C.UTF-8", "a\x80", false},
        DecodeCase{"Utf8Overlong", "C.UTF-8", "\xc0\xaf", false},
        DecodeCase{"Utf8OverlongThree", "C.UTF-8", "\xe0\x80\xaf", false},
        DecodeCase{"Utf8Surrogate", "C.UTF-8", "\xed\xa0\x80", false},
        DecodeCase{"Utf8AboveMax", "C.UTF-8", "\xf4\x90\x80\x80", false},
        DecodeCase{"Utf8CutShort", "C.UTF-8", "ab\xe2\x82", false},
        DecodeCase{"Utf8InvalidLead", "C.UTF-8", "\xff", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- interrupts ------------------------------------------------------------

TEST(RunCmdInterrupt, DuringCollectionKillsTheShellAndStaysInTheRunner) {
    ServerInterruptHandler server;
    // The shell's parent is this test process, so the command interrupts its own runner. `exec`
    // then puts sleep in the shell's place under the same pid, so killing that pid ends the sleep
    // too.
    const std::string cmd = "kill -INT $PPID; exec sleep 20";
    auto start = Clock::now();
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd(cmd);
    std::string log = testing::internal::GetCapturedStderr();
    expect_triple(r, -1, std::nullopt, "");
    EXPECT_LT(seconds_since(start), 5.0) << "the shell must be killed, not waited for";
    EXPECT_EQ(log, "ERROR:root:cmd:" + cmd + " error:\n");
    EXPECT_EQ(g_server_interrupts.load(), 0);

    // The server's own handling is back afterwards.
    raise(SIGINT);
    // raise returns only after the handler has run on this thread, so the count can be checked at
    // once and must be exactly 1.
    EXPECT_EQ(g_server_interrupts.load(), 1);
}

TEST(RunCmdInterrupt, DuringTimeLimitWaitLetsTheShellFinish) {
    ServerInterruptHandler server;
    tolvane::testing::FixtureTree dir;
    const std::string marker = dir.path("finished");
    // The marker is created half a second after the interrupt, so it exists only if the shell was
    // left to finish. Without a limit, as in the test before, the shell is killed instead.
    const std::string cmd = "kill -INT $PPID; sleep 0.5; touch '" + marker + "'";
    auto start = Clock::now();
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd(cmd, 30);
    testing::internal::GetCapturedStderr();
    expect_triple(r, -1, std::nullopt, "");
    EXPECT_LT(seconds_since(start), 4.0) << "no 5-second sleep after the interrupt";
    EXPECT_TRUE(fs::exists(marker)) << "the shell ran to its end";
    EXPECT_EQ(g_server_interrupts.load(), 0);
}

// Signal actions belong to the whole process, but a handler runs on the thread that receives the
// signal. Here that is a thread with no part in the run, and the runner must still notice the
// interrupt.
TEST(RunCmdInterrupt, DeliveredToAnotherThreadStillEndsTheRun) {
    ServerInterruptHandler server;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pthread_kill(other.native_handle(), SIGINT);
    });
    auto start = Clock::now();
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd("exec sleep 20");
    testing::internal::GetCapturedStderr();
    // The sender is joined before `stop` is set, so pthread_kill cannot hit a thread that has
    // already ended.
    sender.join();
    stop = true;
    other.join();
    expect_triple(r, -1, std::nullopt, "");
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(g_server_interrupts.load(), 0);
}

TEST(RunCmdInterrupt, NeverReachesAnAsioSignalSet) {
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT);
    int seen = 0;
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) ++seen;
    });

    testing::internal::CaptureStderr();
    CommandResult r = run_cmd("kill -INT $PPID; exec sleep 20");
    testing::internal::GetCapturedStderr();
    expect_triple(r, -1, std::nullopt, "");
    // Asio delivers a signal only while the io_context runs. These 200 ms give a stray SIGINT the
    // chance to show up before the count is checked.
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seen, 0);

    // The signal_set still works once the runner is done.
    raise(SIGINT);
    // The loop is bounded, so a signal that does not arrive fails the check below instead of
    // hanging the test.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (seen == 0 && Clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen, 1);
}

// ---- time limits (each waits whole 5-second steps) -------------------------

TEST(RunCmdLimit, BelowFiveKillsTheShellAloneAfterFiveSeconds) {
    tolvane::testing::FixtureTree dir;
    const std::string pid_file = dir.path("pid");
    // The shell writes down the pid of its background sleep and then waits for it. That sleep also
    // holds the output pipe open, so after the kill the runner must return without waiting for the
    // end of the output.
    const std::string cmd = "sleep 30 & echo $! > '" + pid_file + "'; echo hi; wait";
    auto start = Clock::now();
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd(cmd, 3);
    std::string log = testing::internal::GetCapturedStderr();
    double took = seconds_since(start);
    expect_triple(r, -9, std::nullopt, "timeout");
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 7.0);
    EXPECT_EQ(log, "ERROR:root:cmd:" + cmd + " is timeout\n");

    pid_t background = 0;
    std::ifstream(pid_file) >> background;
    ASSERT_GT(background, 0);
    // Signal 0 sends nothing and only checks that the process exists. The real kill afterwards
    // keeps the 30-second sleep from outliving the test.
    EXPECT_EQ(kill(background, 0), 0) << "what the shell started is left alone";
    kill(background, SIGKILL);
}

// `true` ends at once, yet the run still counts as timed out after the first step, because a limit
// of -1 is already used up by then.
TEST(RunCmdLimit, NegativeIsALimit) {
    auto start = Clock::now();
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd("true", -1);
    testing::internal::GetCapturedStderr();
    expect_triple(r, -9, std::nullopt, "timeout");
    EXPECT_GE(seconds_since(start), 4.9);
}

// The limit is exactly one step long, so the finished command is accepted, but only after the full
// 5 seconds. Its status of 2 sends the merged output to the error field.
TEST(RunCmdLimit, FiveSucceedsAfterFiveSeconds) {
    auto start = Clock::now();
    CommandResult r = run_cmd("echo ok; echo err >&2; exit 2", 5);
    double took = seconds_since(start);
    expect_triple(r, 2, std::nullopt, "ok\nerr");
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 7.0);
}

// The times fit a limit that drops by 5 with each step and ends the run once it is below zero: 10
// becomes 5, then 0 at ten seconds while the sleep still runs, then -5 at fifteen.
TEST(RunCmdLimit, TenKillsAnElevenSecondCommandAtFifteen) {
    auto start = Clock::now();
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd("sleep 11; echo late", 10);
    testing::internal::GetCapturedStderr();
    double took = seconds_since(start);
    expect_triple(r, -9, std::nullopt, "timeout");
    EXPECT_GE(took, 14.9);
    EXPECT_LT(took, 17.0);
}

// With a limit set, the output is not read during the wait, so head blocks once the pipe is full
// and cannot exit. The limit of 5 reaches 0 at five seconds and is passed at ten, which gives the
// timeout.
TEST(RunCmdLimit, OutputFillingThePipeRunsIntoTheLimit) {
    auto start = Clock::now();
    testing::internal::CaptureStderr();
    CommandResult r = run_cmd("head -c 1000000 /dev/zero", 5);
    testing::internal::GetCapturedStderr();
    double took = seconds_since(start);
    expect_triple(r, -9, std::nullopt, "timeout");
    EXPECT_GE(took, 9.9);
    EXPECT_LT(took, 12.0);
}

}  // namespace
