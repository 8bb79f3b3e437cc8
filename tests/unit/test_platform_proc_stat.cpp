/*
 * Checks the readers of CPU ticks, boot time and load averages, both on literal text and on a
 * fixture host. Text of the wrong form raises std::runtime_error, while a file that is absent
 * raises std::system_error.
 */
#include "platform/proc_stat.h"

#include <gtest/gtest.h>

#include "fixture_tree.h"
#include "platform/proc_loadavg.h"

namespace {

using namespace tolvane::platform;
using tolvane::testing::fixture;

TEST(ProcStat, ReadsFixtureHost) {
    CpuTicks ticks = read_cpu_ticks(fixture("host_a"));
    // All ten counters are kept in file order, zeros included.
    std::vector<std::uint64_t> expected = {10132153, 290696, 3084719, 46828483, 16683,
                                           0,        25195,  0,       175628,   0};
    EXPECT_EQ(ticks.fields, expected);
    EXPECT_EQ(read_boot_time(fixture("host_a")), 1700000000);
}

TEST(ProcStat, CpuLineLengths) {
    struct Case {
        const char* text;
        std::size_t fields;  // 0: malformed
    };
    // Seven counters are the minimum and ten the most that are kept, so twelve numbers give ten
    // fields.
    const Case cases[] = {
        {"cpu  1 2 3 4 5 6 7\n", 7},
        {"cpu  1 2 3 4 5 6 7 8\n", 8},
        {"cpu  1 2 3 4 5 6 7 8 9 10 11 12\n", 10},  // later additions dropped
        {"cpu  1 2 3 4 5 6\n", 0},
        {"cpu0 1 2 3 4 5 6 7\n", 0},  // first line must be the summed one
        {"cpu  1 2 x 4 5 6 7\n", 0},
        {"cpu  1 2 -3 4 5 6 7\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.fields == 0) {
            EXPECT_THROW(parse_cpu_ticks(c.text), std::runtime_error);
        } else {
            EXPECT_EQ(parse_cpu_ticks(c.text).fields.size(), c.fields);
        }
    }
}

TEST(ProcStat, BootTimeNeedsItsLine) {
    // The btime line is found wherever it stands, and the lines before it are not validated: "cpu
    // 1" would be too short for parse_cpu_ticks.
    EXPECT_EQ(parse_boot_time("cpu 1\nbtime 42\n"), 42);
    EXPECT_THROW(parse_boot_time("cpu 1 2 3\nctxt 5\n"), std::runtime_error);
    EXPECT_THROW(parse_boot_time("btime soon\n"), std::runtime_error);
}

TEST(ProcStat, MissingFileIsAnError) {
    tolvane::testing::FixtureTree empty;
    EXPECT_THROW(read_cpu_ticks(empty.root()), std::system_error);
    EXPECT_THROW(read_boot_time(empty.root()), std::system_error);
}

TEST(ProcLoadavg, ParsesThreeFloats) {
    auto loads = read_loadavg(fixture("host_a"));
    // Exact comparison works because the parsed text and the literals round to the same doubles.
    EXPECT_EQ(loads, (std::array<double, 3>{0.52, 0.58, 0.59}));
    EXPECT_THROW(parse_loadavg("0.52 0.58\n"), std::runtime_error);
    EXPECT_THROW(parse_loadavg("0.52 x 0.59 1/2 3\n"), std::runtime_error);
}

}  // namespace
