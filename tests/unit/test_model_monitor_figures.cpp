/*
 * Checks the readings behind the monitor's traffic and disk figures. Raw counters per interface or
 * device pass through a WrapCorrection, which remembers the previous reading and keeps the
 * corrected values from falling when a counter restarts; only then are they summed. One correction
 * object therefore has to serve all readings of the same source, also from several threads.
 * Fixture trees stand in for /proc and /sys and are rewritten between readings to imitate change.
 */
#include "model/monitor_figures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "fixture_tree.h"

namespace {

using namespace tolvane::model;
using tolvane::testing::fixture;
using tolvane::testing::FixtureTree;
using Totals = std::pair<std::uint64_t, std::uint64_t>;

// A listed piece may stand anywhere in the name: wlo1 is excluded because it contains "lo". The
// bridge br-3f2a is excluded, but br0 and virbr0 are not.
TEST(ExclusionList, SubstringNotPrefix) {
    for (const char* name : {"lo", "wlo1", "docker0", "veth12ab", "br-3f2a", "vmbr0", "vnet3",
                             "kube-ipvs0", "tun0"}) {
        EXPECT_TRUE(interface_excluded(name)) << name;
    }
    for (const char* name : {"eth0", "ens3", "br0", "virbr0", "bond0", "tap0"}) {
        EXPECT_FALSE(interface_excluded(name)) << name;
    }
}

// The JSON type tells "never written" from "written as 0". It has to be checked separately,
// because the library compares 0 and 0.0 as equal.
TEST(RateFigure, FloatZeroUntilFirstWrite) {
    RateFigure figure;
    EXPECT_TRUE(figure.load_json().is_number_float());
    EXPECT_EQ(figure.load_json(), 0.0);
    figure.store(0);
    EXPECT_TRUE(figure.load_json().is_number_integer());
    figure.store(-7);
    EXPECT_EQ(figure.load_json(), -7);
}

// When a raw value is lower than the one before, that earlier value is added to the correction: rx
// goes 100, 50, so 50 + 100 = 150 is reported, and the next 60 gives 160. Rx and tx are corrected
// independently. A name absent from one reading loses its history, so eth0 returns with its raw 5.
TEST(WrapCorrection, CountersNeverGoDownWhileListed) {
    using Reading = WrapCorrection::Reading;
    struct Step {
        const char* name;
        Reading raw, expected;
    };
    const std::vector<Step> steps = {
        {"first reading", {{"eth0", {100, 200}}, {"eth1", {7, 7}}}, {{"eth0", {100, 200}}, {"eth1", {7, 7}}}},
        {"rx starts again from zero", {{"eth0", {50, 250}}, {"eth1", {8, 8}}}, {{"eth0", {150, 250}}, {"eth1", {8, 8}}}},
        {"then tx, rx keeps its correction", {{"eth0", {60, 10}}, {"eth1", {9, 9}}}, {{"eth0", {160, 260}}, {"eth1", {9, 9}}}},
        {"eth0 leaves", {{"eth1", {10, 10}}}, {{"eth1", {10, 10}}}},
        {"eth0 is back and starts from its raw values", {{"eth0", {5, 5}}, {"eth1", {11, 11}}}, {{"eth0", {5, 5}}, {"eth1", {11, 11}}}},
        {"a second wrap adds to the correction", {{"eth0", {1, 5}}, {"eth1", {1, 11}}}, {{"eth0", {6, 5}}, {"eth1", {12, 11}}}},
        {"and a third", {{"eth0", {0, 5}}, {"eth1", {0, 11}}}, {{"eth0", {6, 5}}, {"eth1", {12, 11}}}},
    };
    // One object serves all steps, so each expectation depends on the steps before it and their
    // order matters.
    WrapCorrection correction;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(correction.read_corrected([&] { return step.raw; }), step.expected);
    }
}

TEST(InterfaceReading, CorrectsWrapsAcrossReadings) {
    const std::string header = "h1\nh2\n";
    // The receive byte count is the first of eight columns and the transmit byte count the first
    // of the next eight.
    auto line = [](const char* name, std::uint64_t rx, std::uint64_t tx) {
        return std::string(name) + ": " + std::to_string(rx) + " 0 0 0 0 0 0 0 " + std::to_string(tx) +
               " 0 0 0 0 0 0 0\n";
    };
    FixtureTree tree{{"proc/net/dev", header + line("lo", 9, 9) + line("eth0", 1000, 2000)}};
    WrapCorrection correction;
    EXPECT_EQ(counted_totals(interface_reading(tree.root(), correction)), Totals(1000, 2000));
    tree.write("proc/net/dev", header + line("lo", 1, 1) + line("eth0", 30, 2100));
    // eth0 fell from 1000 to 30, so rx is 30 + 1000 = 1030. The drop of lo has no effect because
    // lo is not counted.
    EXPECT_EQ(counted_totals(interface_reading(tree.root(), correction)), Totals(1030, 2100));
    tree.write("proc/net/dev", header + line("eth0", 30, 2100) + line("eth1", 5, 5));
    // eth0 keeps its 1030 and the new eth1 joins with its raw 5, giving 1035.
    EXPECT_EQ(counted_totals(interface_reading(tree.root(), correction)), Totals(1035, 2105));
}

// The snapshot and the network-rate loop read the interfaces at the same
// time.  A reading taken before another one but corrected after it would look
// like a wrap and add a whole counter to the correction.  Here the counters
// only grow, so every corrected total must lie between the file's values just
// before and just after its reading.
TEST(InterfaceReading, ConcurrentReadingsNeverLookLikeAWrap) {
    constexpr int interfaces = 40;  // a longer file widens the gap between read and correction
    FixtureTree tree;
    tree.mkdir("proc/net");
    // The value in the file lies between these two: pending is raised before the file is replaced
    // and published only afterwards.
    std::atomic<std::uint64_t> published{0}, pending{0};
    auto write = [&](std::uint64_t n) {
        std::string text = "h1\nh2\n";
        for (int i = 0; i < interfaces; ++i) {
            text += "eth" + std::to_string(i) + ": " + std::to_string(n) + " 0 0 0 0 0 0 0 " +
                    std::to_string(n) + " 0 0 0 0 0 0 0\n";
        }
        // Renamed into place, so a reader never sees a half-written file.
        tree.write("next", text);
        std::rename(tree.path("next").c_str(), tree.path("proc/net/dev").c_str());
    };
    // A first file must exist before the readers start, or their first reading would find none.
    write(1);
    published = pending = 1;

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t n = 2; !done; ++n) {
            pending = n;
            write(n);
            published = n;
        }
    });
    WrapCorrection correction;
    std::atomic<int> bad{0};
    auto reader = [&] {
        for (int i = 0; i < 1500; ++i) {
            // Every interface carries the same n, so a total is n * 40. The lower bound is taken
            // before the reading and the upper one after it; swapping them would report good
            // readings as bad.
            const std::uint64_t low = published * interfaces;
            const auto [rx, tx] = counted_totals(interface_reading(tree.root(), correction));
            const std::uint64_t high = pending * interfaces;
            if (rx < low || rx > high || tx != rx) ++bad;
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    // Set only after both readers have finished, so the file keeps changing for as long as they
    // read.
    done = true;
    writer.join();
    EXPECT_EQ(bad.load(), 0);
    // With the writer joined, published names the last file written. An exact match shows that no
    // false wrap was left in the correction.
    const std::uint64_t last = published * interfaces;
    EXPECT_EQ(counted_totals(interface_reading(tree.root(), correction)), Totals(last, last));
}

// The counters are in sectors of 512 bytes, so the sums are multiplied by 512.
TEST(DiskReading, CountsWholeDevicesListedInSysBlock) {
    WrapCorrection correction;
    // sda, dm-0 and cciss/c0d0 count; the partitions and loop0 (absent from
    // the fixture's /sys/block) do not.
    auto bytes = disk_reading(fixture("host_a"), correction);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->first, (286074u + 800u + 8u) * 512u);
    EXPECT_EQ(bytes->second, (426968u + 400u + 16u) * 512u);
}

// No counted device gives an empty result, which differs from a reading of 0 bytes. This holds
// when only a partition is listed and also when /sys/block is missing.
TEST(DiskReading, NoValueWhenNoDeviceCounts) {
    WrapCorrection correction;
    FixtureTree tree{{"proc/diskstats", "8 1 sda1 1 34 3 74\n"}, {"sys/block/sda/stat", "0 0 0 0 0 0 0\n"}};
    EXPECT_FALSE(disk_reading(tree.root(), correction).has_value());
    FixtureTree no_sys_block{{"proc/diskstats", "8 0 sda 1 2 30 4 5 6 70 8 9 10 11\n"}};
    EXPECT_FALSE(disk_reading(no_sys_block.root(), correction).has_value());
}

TEST(DiskReading, WrapCorrectedPerDeviceBeforeSumming) {
    WrapCorrection correction;
    FixtureTree tree{{"proc/diskstats", "8 0 sda 1 2 100 4 5 6 70 8 9 10 11\n8 16 sdb 1 2 5 4 5 6 5 8 9 10 11\n"},
                     {"sys/block/sda/stat", ""},
                     {"sys/block/sdb/stat", ""}};
    EXPECT_EQ(disk_reading(tree.root(), correction)->first, 105u * 512u);
    tree.write("proc/diskstats", "8 0 sda 1 2 8 4 5 6 70 8 9 10 11\n8 16 sdb 1 2 6 4 5 6 5 8 9 10 11\n");
    // sda fell from 100 to 8 and gives 108, and sdb adds 6, so 114 sectors. Correcting the sum
    // instead, from 105 to 14, would give 119.
    EXPECT_EQ(disk_reading(tree.root(), correction)->first, (108u + 6u) * 512u);
}

}  // namespace
