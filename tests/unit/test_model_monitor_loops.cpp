/*
 * Checks the sampling loops that keep the shared rate figures up to date. A cycle reads counters
 * through a WrapCorrection and turns their change into rates or bytes; a failed reading is thrown
 * out of the loop, and run_restarting is what starts a loop again. Most tests pass LoopOptions
 * with a fixture root, a short interval and their own figures, so they do not touch the shared
 * ones. The last test runs the real loops on the live host.
 */
#include "model/monitor_loops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fixture_tree.h"

namespace {

using namespace tolvane::model;
using namespace std::chrono_literals;
using tolvane::testing::fixture;
using tolvane::testing::FixtureTree;

struct NetState {
    double clock;
    std::uint64_t avgrx;
};

// Sets only what the receive rate depends on; the other figures keep their initial values.
void seed(NetSpeedFigures& figures, NetState state) {
    figures.clock.store(state.clock);
    figures.avgrx.store(state.avgrx);
}

// The rate is the change in the total divided by the time since the last clock, truncated toward
// zero. From 5000000 to 6000000 in 1.25 seconds gives 800000. The totals are unsigned but the
// change must be signed: from 27 to 0 in 10 seconds is -2.7, stored as -2. In the first cycle the
// clock is still 0, so 10000000000 / 1.7e9 gives 5.
TEST(NetSpeedUpdate, Steps) {
    struct Case {
        const char* name;
        NetState before;
        std::uint64_t avgrx;
        double now;
        double diff;
        std::int64_t netrx;
    };
    const Case cases[] = {
        {"first cycle: diff is the Unix time itself", {0.0, 0}, 10000000000u, 1.7e9, 1.7e9, 5},
        {"1.25 seconds apart", {1000.0, 5000000}, 6000000, 1001.25, 1.25, 800000},
        {"negative quotients truncate toward zero", {1000.0, 27}, 0, 1010.0, 10.0, -2},
        {"a clock set back gives the opposite sign", {2000.0, 0}, 100, 1990.0, -10.0, -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetSpeedFigures figures;
        seed(figures, c.before);
        net_speed_update(figures, c.avgrx, 7, c.now);
        EXPECT_EQ(figures.diff.load(), c.diff);
        EXPECT_EQ(figures.clock.load(), c.now);
        EXPECT_EQ(figures.netrx.load(), c.netrx);
        EXPECT_EQ(figures.avgrx.load(), c.avgrx);
        EXPECT_EQ(figures.avgtx.load(), 7u);
    }
}

// The difference and the clock are stored before the division is refused, so they change even
// though the call throws. Rates and totals stay as they were: netrx keeps its 3 and nettx is still
// unset.
TEST(NetSpeedUpdate, ZeroDiffWritesDiffAndClockOnly) {
    NetSpeedFigures figures;
    seed(figures, {1000.0, 50});
    figures.netrx.store(3);
    EXPECT_THROW(net_speed_update(figures, 999, 999, 1000.0), std::runtime_error);
    EXPECT_EQ(figures.diff.load(), 0.0);
    EXPECT_EQ(figures.clock.load(), 1000.0);
    EXPECT_EQ(figures.netrx.load(), 3);
    EXPECT_EQ(figures.nettx.load(), std::nullopt);
    EXPECT_EQ(figures.avgrx.load(), 50u);
    EXPECT_EQ(figures.avgtx.load(), 0u);
}

TEST(NetSpeedLoop, RunsCyclesOnAFixtureUntilStopped) {
    NetSpeedFigures figures;
    WrapCorrection correction;
    std::stop_source stop;
    LoopOptions options;
    options.root = fixture("host_a");
    options.interval = 20ms;
    options.net = &figures;
    // The network loop needs no disk figures.
    options.disk = nullptr;
    options.correction = &correction;
    options.stop = stop.get_token();
    std::thread loop([&] { _net_speed(options); });
    while (figures.clock.load() == 0.0) std::this_thread::sleep_for(5ms);
    // Three intervals of 20 ms leave time for further cycles after the first.
    std::this_thread::sleep_for(60ms);
    stop.request_stop();
    loop.join();
    EXPECT_EQ(figures.avgrx.load(), 1215995u);
    EXPECT_EQ(figures.avgtx.load(), 1782864u);
    EXPECT_EQ(figures.netrx.load(), 0);  // nothing moved after the first cycle
    EXPECT_GT(figures.diff.load(), 0.0);
    // The first cycle stores the Unix time itself as the difference, so a value below 10 shows
    // that a later cycle has replaced it.
    EXPECT_LT(figures.diff.load(), 10.0);
}

TEST(NetSpeedLoop, MalformedReadingEndsTheLoop) {
    NetSpeedFigures figures;
    WrapCorrection correction;
    // The interface line has no colon after its name and too few columns. No stop token is set,
    // because the exception itself ends the loop before anything is stored.
    FixtureTree tree{{"proc/net/dev", "h1\nh2\neth0 1 2\n"}};
    LoopOptions options;
    options.root = tree.root();
    options.interval = 1ms;
    options.net = &figures;
    options.correction = &correction;
    EXPECT_THROW(_net_speed(options), std::runtime_error);
    EXPECT_EQ(figures.clock.load(), 0.0);
}

std::string diskstats(std::uint64_t sda_reads) {
    // The line for the partition sda1 must not be added to that of sda.
    return "8 0 sda 1 2 " + std::to_string(sda_reads) + " 4 5 6 70 8 9 10 11\n8 1 sda1 1 2 3 4 5 6 7 8 9 10 11\n";
}

TEST(DiskIoCycle, BytesOfTheWindow) {
    // 8 more sectors read between the two readings give 4096 bytes.
    FixtureTree tree{{"proc/diskstats", diskstats(100)}, {"sys/block/sda/stat", ""}};
    DiskIoFigures figures;
    WrapCorrection correction;
    LoopOptions options;
    options.root = tree.root();
    options.interval = 400ms;
    options.disk = &figures;
    options.correction = &correction;
    std::thread cycle([&] { disk_io_cycle(options); });
    // The file has to change between the cycle's two readings. Waiting 150 ms lets the first one
    // finish and leaves 250 ms of the window for the write.
    std::this_thread::sleep_for(150ms);
    tree.write("proc/diskstats", diskstats(108));
    cycle.join();
    EXPECT_EQ(figures.read.load(), 4096);
    // The write counter stays at 70 in both files, so its change is 0.
    EXPECT_EQ(figures.write.load(), 0);
}

TEST(DiskIoCycle, FailuresLeaveTheFiguresAlone) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
    };
    const std::vector<Case> cases = {
        {"no device counts", {{"proc/diskstats", "8 1 sda1 1 2 3 4 5 6 7 8 9 10 11\n"}, {"sys/block/sda/stat", ""}}},
        {"a line of unexpected length", {{"proc/diskstats", "8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13\n"}, {"sys/block/sda/stat", ""}}},
        {"neither source", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        for (const auto& [path, text] : c.files) tree.write(path, text);
        DiskIoFigures figures;
        WrapCorrection correction;
        LoopOptions options;
        options.root = tree.root();
        options.interval = 1ms;
        options.disk = &figures;
        options.correction = &correction;
        // No stop token is set here either, so the call returns only because the failed reading is
        // thrown out of the loop.
        EXPECT_ANY_THROW(_disk_io(options));
        EXPECT_EQ(figures.read.load(), 0);
        EXPECT_EQ(figures.write.load(), 0);
    }
}

TEST(RunRestarting, WarnsOncePerMessageAndStartsAgain) {
    std::stop_source stop;
    int calls = 0;
    ::testing::internal::CaptureStderr();
    // Calls 1, 2 and 4 throw "boom" and call 3 throws "other". The stop is requested inside call
    // 4, so there is no fifth call.
    run_restarting("_probe", [&] {
        if (++calls == 4) stop.request_stop();
        throw std::runtime_error(calls == 3 ? "other" : "boom");
    }, 1ms, stop.get_token());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 4);
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("WARNING in monitor: _probe stopped: boom\n"), 1u);
    EXPECT_EQ(count("WARNING in monitor: _probe stopped: other\n"), 1u);
    // Counting line ends covers the whole output: two warnings and nothing else, although the body
    // threw four times.
    EXPECT_EQ(count("\n"), 2u);
}

TEST(StartSamplingLoops, FillsTheSharedFiguresOnTheLiveHost) {
    start_sampling_loops();
    start_sampling_loops();  // a second call starts nothing more
    // The steady clock keeps the five-second limit independent of changes to the system time. The
    // loop below also ends at the deadline, so a sampler that never writes fails the test instead
    // of hanging it.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (netSpeed.clock.load() == 0.0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // The clock figure holds Unix time, so a real sample is far above its initial 0.
    EXPECT_GT(netSpeed.clock.load(), 1.6e9);
    EXPECT_TRUE(netSpeed.netrx.load().has_value());
}

}  // namespace
