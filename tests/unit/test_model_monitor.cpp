/*
 * Checks the monitor's figures from the arithmetic up to the complete record. Pure functions take
 * ticks, meminfo maps or partition lists directly, so rounding, missing lines and fallbacks can be
 * tested with exact numbers. Functions that read files take a root directory, which lets a fixture
 * tree stand in for the host. Calls on the live host are held only to loose bounds and types. Some
 * tests replace PATH for the whole process while they run, to control which programs the counts
 * can find.
 */
#include "model/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fixture_tree.h"
#include "platform/spawn.h"

namespace {

using namespace tolvane::model;
using tolvane::platform::CpuTicks;
using tolvane::platform::Partition;
using tolvane::testing::fixture;
using tolvane::testing::FixtureTree;
using Pair = std::pair<std::int64_t, std::int64_t>;

// The fields follow the cpu line of /proc/stat, where guest time is already contained in user time
// and must not be counted twice. In the first case the fields grow by 120 in all, 20 of it guest,
// so the total is 100; idle and iowait take 40 of that, leaving 60.0. Without the subtraction it
// would be 66.7.
TEST(CpuPercent, Ticks) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> before, after;
        double expected;
    };
    const std::vector<Case> cases = {
        {"guest subtracted from the total",
         {100, 7, 100, 100, 100, 0, 0, 0, 100, 0}, {150, 7, 110, 130, 110, 0, 0, 0, 120, 0}, 60.0},
        {"no tick passed", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.0},
        {"a field that went backwards counts as 0",
         {100, 0, 100, 100, 0, 0, 0}, {150, 0, 150, 95, 0, 0, 0}, 100.0},
        {"seven fields, no guest", {0, 0, 0, 0, 0, 0, 0}, {10, 0, 0, 30, 0, 0, 0}, 25.0},
        {"iowait is idle", {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 1, 0, 0, 0}, 33.3},
        {"guest_nice too", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 30, 0, 10, 0, 0, 0, 0, 0, 20}, 75.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cpu_percent(CpuTicks{c.before}, CpuTicks{c.after}, 100), c.expected);
    }
}

TEST(CpuPercent, RoundsTheExactValueHalfToEven) {
    const std::pair<double, double> cases[] = {
        {12.25, 12.2},   // exact tie: even digit
        {12.75, 12.8},   // exact tie: even digit
        {12.35, 12.3},   // 12.3499999... in binary
        {0.05, 0.1},     // 0.0500000...3 in binary
        {99.95, 100.0},  // 99.9500000...3 in binary
        {33.333333333333336, 33.3},
        {0.0, 0.0},
    };
    for (const auto& [x, expected] : cases) {
        SCOPED_TRACE(x);
        EXPECT_EQ(round_one_decimal(x), expected);
    }
}

TEST(CpuPercent, LiveSampleIsAPercent) {
    double cpu = get_cpu();
    EXPECT_GE(cpu, 0.0);
    EXPECT_LE(cpu, 100.0);
    // A value equal to its own rounding shows that get_cpu already returns one decimal.
    EXPECT_EQ(cpu, round_one_decimal(cpu));
}

TEST(Uptime, TruncatesTowardZero) {
    EXPECT_EQ(uptime_since(1700012345.9, 1700000000), 12345);
    EXPECT_EQ(uptime_since(1700000000.5, 1700000000), 0);
    EXPECT_GE(get_uptime(), 0);
    // The file has a cpu line but no btime line, so there is no boot time to count from.
    FixtureTree no_btime{{"proc/stat", "cpu  1 2 3 4 5 6 7\n"}};
    EXPECT_THROW(get_uptime(no_btime.root()), std::runtime_error);
}

// Used memory is the total less free, buffers, cached and reclaimable slab: 2048 - 512 - 100 - 300
// - 36 = 1100. A missing Buffers or Cached counts as 0, and SReclaimable matters only when Cached
// is present. If the result would be negative, as in 2048 - 1000 - 600 - 600 = -152, only the free
// part is subtracted, giving 1048.
TEST(Memory, MeminfoRules) {
    struct Case {
        const char* name;
        Meminfo meminfo;
        std::int64_t total, used;
    };
    const std::vector<Case> cases = {
        {"all lines", {{"MemTotal", 2048}, {"MemFree", 512}, {"Buffers", 100}, {"Cached", 300}, {"SReclaimable", 36}}, 2048, 1100},
        {"no SReclaimable", {{"MemTotal", 2048}, {"MemFree", 512}, {"Buffers", 100}, {"Cached", 300}}, 2048, 1136},
        {"no Cached: SReclaimable ignored", {{"MemTotal", 2048}, {"MemFree", 512}, {"Buffers", 100}, {"SReclaimable", 36}}, 2048, 1436},
        {"no Buffers", {{"MemTotal", 2048}, {"MemFree", 512}, {"Cached", 300}}, 2048, 1236},
        {"cache exceeds what is in use", {{"MemTotal", 2048}, {"MemFree", 1000}, {"Buffers", 600}, {"Cached", 600}}, 2048, 1048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memory_from(c.meminfo), std::make_pair(c.total, c.used));
    }
    // MemTotal and MemFree are both required; unlike the cache lines they have no default.
    EXPECT_THROW(memory_from({{"MemFree", 1}}), std::runtime_error);
    FixtureTree malformed{{"proc/meminfo", "MemTotal:  lots kB\nMemFree: 5 kB\n"}};
    EXPECT_THROW(get_memory(malformed.root()), std::runtime_error);
    EXPECT_THROW(memory_from({{"MemTotal", 1}}), std::runtime_error);
}

TEST(Memory, FixtureHost) {
    EXPECT_EQ(get_memory(fixture("host_a")),
              Pair(16318456, 16318456 - 2180468 - 6496816 - 589304 - 532928));
    EXPECT_EQ(get_swap(fixture("host_a")), Pair(2097148, 2097148 - 2061820));
}

// The fallback answers in bytes, the result is in KiB. Used space is subtracted before the
// division: 4194304 - 1049088 = 3145216 bytes, which truncates to 3071. Converting total and free
// separately would give 4096 - 1024 = 3072.
TEST(Swap, FallsBackToSysinfoWhenALineIsMissing) {
    int calls = 0;
    auto fallback = [&] {
        ++calls;
        return SwapBytes{4096 * 1024, 1024 * 1024 + 512};
    };
    EXPECT_EQ(swap_from({{"SwapTotal", 10}, {"SwapFree", 4}}, fallback), Pair(10, 6));
    // With both lines present the fallback must not run at all; the two incomplete maps below then
    // call it once each.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(swap_from({{"SwapTotal", 10}}, fallback), Pair(4096, 3071));
    EXPECT_EQ(swap_from({{"SwapFree", 10}}, fallback), Pair(4096, 3071));
    EXPECT_EQ(calls, 2);
    SwapBytes live = sysinfo_swap();
    EXPECT_LE(live.free, live.total);
}

// A device is claimed by its first entry with a counted file system, and later entries for it are
// skipped. An entry of another type claims nothing, which is why /b is still measured for
// /dev/sdc1 after /a was passed over.
TEST(Hdd, CountsEachDeviceOnceAndTruncatesOnce) {
    const std::vector<Partition> partitions = {
        {"/dev/sda1", "/", "ext4", ""},
        {"/dev/sda2", "/home", "XFS", ""},          // upper case counts
        {"/dev/sda2", "/srv/bind", "xfs", ""},     // bind mount of a counted device
        {"/dev/sdb1", "/boot/efi", "vfat", ""},    // never counted
        {"tmpfs", "/run", "tmpfs", ""},
        {"overlay", "/var/lib/docker/o", "overlay", ""},
        {"/dev/sdc1", "/a", "ntfs3", ""},          // not counted here ...
        {"/dev/sdc1", "/b", "exfat", ""},          // ... so the later entry wins
        {"/dev/sda1", "/again", "ext4", ""},
    };
    std::vector<std::string> measured;
    // Records the mount points asked for, so the test can tell that skipped entries are never
    // measured.
    auto measure = [&](const std::string& mountpoint) {
        measured.push_back(mountpoint);
        // 1.5 MiB each, a quarter of it free.
        return FsBlocks{384, 96, 4096};
    };
    auto [total, used] = hdd_from(partitions, measure);
    EXPECT_EQ(measured, (std::vector<std::string>{"/", "/home", "/b"}));
    EXPECT_EQ(total, 4);  // 4.5 MiB
    EXPECT_EQ(used, 3);   // 3.375 MiB
    // Each device has 1.125 MiB in use. The sum of 2.25 truncates to 2, and the total of 3 would
    // come out as 2 if each 1.5 were truncated first.
    EXPECT_EQ(hdd_from({{"/dev/a", "/a", "ext4", ""}, {"/dev/b", "/b", "ext4", ""}}, measure),
              Pair(3, 2));  // 3 MiB, not 1 + 1
}

TEST(Hdd, StatvfsRefusedIsAnError) {
    EXPECT_THROW(statvfs_blocks("/nonexistent/tolvane/mount"), std::system_error);
    EXPECT_THROW(hdd_from({{"/dev/x", "/nonexistent/tolvane/mount", "ext4", ""}}, statvfs_blocks),
                 std::system_error);
    auto [total, used] = get_hdd();
    EXPECT_GE(total, used);
}

TEST(Liuliang, SumsCountedInterfaces) {
    // eth0, br0 and the alias eth0:1 count; lo, wlo1 and docker0 do not.
    auto [in, out] = liuliang(fixture("host_a"));
    EXPECT_EQ(in, 1215645u + 300u + 50u);
    EXPECT_EQ(out, 1782404u + 400u + 60u);
    // The line stops after three counters, before the transmit columns, and must raise an error
    // rather than count as 0.
    FixtureTree broken{{"proc/net/dev", "h1\nh2\neth0: 1 2 3\n"}};
    EXPECT_THROW(liuliang(broken.root()), std::runtime_error);
}

// The output must be one integer, with at most one sign, ended by a newline. Surrounding blanks
// and a carriage return are accepted, but "5" without its newline gives no value.
TEST(Tupd, CountOutput) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"5\n", 5},   {"  12\n", 12},      {"7\r\n", 7},        {"-3\n", -3},
        {"+4\n", 4},  {"5", std::nullopt}, {"", std::nullopt},  {"abc\n", std::nullopt},
        {"1 2\n", std::nullopt},           {"+-1\n", std::nullopt}, {"\n", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(parse_count_output(output), expected);
    }
}

// Runs `body` with PATH set to a directory holding links to just `programs`
// (plus any scripts written there), restoring PATH afterwards.
template <typename F>
void with_path_of(const std::vector<std::string>& programs,
                  const std::vector<std::pair<std::string, std::string>>& scripts, F&& body) {
    FixtureTree bin;
    for (const auto& p : programs) {
        // The real location has to be looked up before PATH is replaced. A failed ASSERT here
        // leaves only this helper, so the body is then not run and PATH stays as it was.
        std::string real = tolvane::platform::find_on_path(p);
        ASSERT_FALSE(real.empty()) << p;
        bin.symlink(real, p);
    }
    for (const auto& [name, text] : scripts) {
        bin.write(name, text);
        std::filesystem::permissions(bin.path(name), std::filesystem::perms::owner_all);
    }
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin.root().c_str(), 1);
    body();
    setenv("PATH", saved.c_str(), 1);
}

TEST(Tupd, LiveCounts) {
    auto [tcp, udp, process, thread] = tupd();
    EXPECT_GE(tcp, 0);
    EXPECT_GE(udp, 0);
    // At least this test's own process is running, and a process has at least one thread, so
    // threads cannot be fewer than processes. Sockets may well be 0.
    EXPECT_GT(process, 0);
    EXPECT_GE(thread, process);
}

// Without ss the two socket counts become -1, while the process and thread counts from ps are
// still real.
TEST(Tupd, MissingSsGivesMinusOne) {
    with_path_of({"wc", "ps"}, {}, [] {
        auto counts = tupd();
        EXPECT_EQ(counts[0], -1);
        EXPECT_EQ(counts[1], -1);
        EXPECT_GT(counts[2], 0);
        EXPECT_GT(counts[3], 0);
    });
}

// The script named wc takes the place of the real one and prints a word. One unreadable count is
// enough to turn all four into 0, unlike the missing ss above.
TEST(Tupd, AnyNonNumberGivesAllZeros) {
    with_path_of({"ss", "ps"}, {{"wc", "#!/bin/sh\necho many\n"}}, [] {
        EXPECT_EQ(tupd(), (std::array<std::int64_t, 4>{0, 0, 0, 0}));
    });
}

TEST(ByteStr, TextBytesAndOthers) {
    EXPECT_EQ(byte_str("\xc3\xa9t\xc3\xa9"), (std::vector<unsigned char>{0xc3, 0xa9, 't', 0xc3, 0xa9}));
    EXPECT_EQ(byte_str(std::vector<unsigned char>{0xc3, 0xa9}), "\xc3\xa9");
    // Not valid UTF-8, in turn: a lead byte without its continuation, an overlong form of NUL, an
    // encoded surrogate and a byte that UTF-8 never uses.
    for (auto bad : {std::vector<unsigned char>{0xc3}, std::vector<unsigned char>{0xc0, 0x80},
                     std::vector<unsigned char>{0xed, 0xa0, 0x80}, std::vector<unsigned char>{0xff}}) {
        EXPECT_THROW(byte_str(bad), std::invalid_argument);
    }
    ::testing::internal::CaptureStdout();
    // Any other type is no error: it gives an empty result and a line on standard output.
    EXPECT_EQ(byte_str(42), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "byte_str: unsupported type int\n");
}

TEST(ReturnMonitor, LiveRecordHasTheTwentyOneKeysWithTheirTypes) {
    nlohmann::json record = return_monitor();
    const char* integers[] = {"uptime",      "memory_total", "memory_used", "swap_total",
                              "swap_used",   "hdd_total",    "hdd_used",    "network_in",
                              "network_out", "tcp",          "udp",         "process",
                              "thread",      "io_read",      "io_write"};
    const char* floats[] = {"load_1", "load_5", "load_15", "cpu"};
    // The 15 integers, 4 floats and 2 rates checked below make up 21, so the size check rules out
    // extra keys.
    EXPECT_EQ(record.size(), 21u);
    for (const char* key : integers) EXPECT_TRUE(record.at(key).is_number_integer()) << key;
    for (const char* key : floats) EXPECT_TRUE(record.at(key).is_number_float()) << key;
    for (const char* key : {"network_rx", "network_tx"}) {
        // 0.0 until the rate loop writes an integer.
        const auto& value = record.at(key);
        EXPECT_TRUE(value.is_number_integer() || (value.is_number_float() && value == 0.0)) << key;
    }
    EXPECT_GE(record["memory_total"].get<std::int64_t>(), record["memory_used"].get<std::int64_t>());
}

}  // namespace
