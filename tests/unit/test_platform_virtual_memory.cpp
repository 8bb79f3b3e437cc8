/*
 * Checks the memory figures computed from the text of /proc/meminfo and, when the kernel's own
 * available figure is absent or zero, from the low watermarks in /proc/zoneinfo. Most tests pass
 * literal text and a page size straight to compute_virtual_memory, so the results do not depend on
 * the machine. The last one goes through virtual_memory, which reads the same two files below a
 * given root.
 */
#include "platform/virtual_memory.h"

#include "fixture_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

using namespace tolvane::platform;
using tolvane::testing::FixtureTree;

namespace {

// The kB figures in meminfo are units of 1024 bytes, while the results are in bytes.
constexpr std::int64_t KiB = 1024;

const char* const k_with_available =
    "MemTotal:        8000000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    5000000 kB\n"
    "Buffers:          100000 kB\n"
    "Cached:          2000000 kB\n"
    "SwapCached:            0 kB\n"
    "Active(file):    1200000 kB\n"
    "Inactive(file):   800000 kB\n"
    "SReclaimable:     300000 kB\n"
    "HugePages_Total:       0\n";

const char* const k_without_available =
    "MemTotal:        8000000 kB\n"
    "MemFree:         1000000 kB\n"
    "Buffers:          100000 kB\n"
    "Cached:          2000000 kB\n"
    "Active(file):    1200000 kB\n"
    "Inactive(file):   800000 kB\n"
    "SReclaimable:     300000 kB\n";

// The two low rows add up to 3000 pages; the lowmem_reserve row shares their first letters but
// adds nothing to that sum.
const char* const k_zoneinfo =
    "Node 0, zone      DMA\n"
    "  pages free     3840\n"
    "        min      10\n"
    "        low      1000\n"
    "        high     1500\n"
    "Node 0, zone    DMA32\n"
    "        low      2000\n"
    "        lowmem_reserve[]: 0 0 0\n"
    "        protection: (0, 1877, 15884)\n";

TEST(VirtualMemory, MemAvailableTakenAsItIs) {
    VirtualMemory vm = compute_virtual_memory(k_with_available, std::nullopt, 4096);
    EXPECT_EQ(vm.total, 8000000 * KiB);
    EXPECT_EQ(vm.available, 5000000 * KiB);
    // used = total - free - buffers - (cached + reclaimable)
    EXPECT_EQ(vm.used, (8000000 - 1000000 - 100000 - 2300000) * KiB);
}

TEST(VirtualMemory, EstimateFromZoneinfoLowWatermarks) {
    VirtualMemory vm = compute_virtual_memory(k_without_available, std::string(k_zoneinfo), 4096);
    // Watermarks count pages, so 3000 pages of 4096 bytes make 12000 kB. The page cache is the
    // active and inactive file memory, 1200000 + 800000 kB. The estimate is then 988000 + 1988000
    // + 288000 = 3264000 kB, or 3187 whole MiB.
    const std::int64_t low = 3000 * 4096;
    const std::int64_t free = 1000000 * KiB, pagecache = 2000000 * KiB, reclaimable = 300000 * KiB;
    EXPECT_EQ(vm.available, free - low + (pagecache - low) + (reclaimable - low));
    EXPECT_EQ(vm.available / 1048576, 3187);
}

TEST(VirtualMemory, EstimateWithoutZoneinfoOrFileCounters) {
    // The simpler estimate is free plus cached memory, without buffers or reclaimable slabs. It
    // applies when either the zoneinfo text or the file counters are missing.
    const std::int64_t plain = (1000000 + 2000000) * KiB;
    EXPECT_EQ(compute_virtual_memory(k_without_available, std::nullopt, 4096).available, plain);
    std::string no_active = "MemTotal: 8000000 kB\nMemFree: 1000000 kB\nCached: 2000000 kB\n";
    EXPECT_EQ(compute_virtual_memory(no_active, std::string(k_zoneinfo), 4096).available, plain);
    // A zero MemAvailable is treated like an absent one and leads to the estimate.
    std::string zero_available = std::string(k_without_available) + "MemAvailable: 0 kB\n";
    EXPECT_EQ(compute_virtual_memory(zero_available, std::nullopt, 4096).available, plain);
}

TEST(VirtualMemory, NegativeEstimateIsZeroAndOversizeIsFree) {
    std::string tight =
        "MemTotal: 1000 kB\nMemFree: 10 kB\nActive(file): 0 kB\nInactive(file): 0 kB\nSReclaimable: 0 kB\n";
    // 100000 pages are 400000 kB, far more than the 10 kB free, so the estimate falls below zero
    // and is raised to 0.
    EXPECT_EQ(compute_virtual_memory(tight, std::string("low 100000\n"), 4096).available, 0);
    // An available figure above the total is not believed, and the free figure of 300 kB replaces
    // it.
    std::string oversize = "MemTotal: 1000 kB\nMemFree: 300 kB\nMemAvailable: 5000 kB\n";
    EXPECT_EQ(compute_virtual_memory(oversize, std::nullopt, 4096).available, 300 * KiB);
}

TEST(VirtualMemory, UsedFallsBackWhenCachesExceedIt) {
    // 1000 - 400 - 300 - 400 would be -100 kB, so used becomes total minus free, 600 kB.
    std::string text = "MemTotal: 1000 kB\nMemFree: 400 kB\nBuffers: 300 kB\nCached: 400 kB\nMemAvailable: 1 kB\n";
    EXPECT_EQ(compute_virtual_memory(text, std::nullopt, 4096).used, 600 * KiB);
    // Without Cached, SReclaimable is not counted either.
    std::string no_cached = "MemTotal: 1000 kB\nMemFree: 400 kB\nSReclaimable: 500 kB\nMemAvailable: 1 kB\n";
    EXPECT_EQ(compute_virtual_memory(no_cached, std::nullopt, 4096).used, 600 * KiB);
}

TEST(VirtualMemory, RequiredFieldsMissingThrow) {
    EXPECT_THROW(compute_virtual_memory("MemFree: 1 kB\n", std::nullopt, 4096), std::runtime_error);
    EXPECT_THROW(compute_virtual_memory("MemTotal: 1 kB\n", std::nullopt, 4096), std::runtime_error);
    // A total that is not a number counts as missing.
    EXPECT_THROW(compute_virtual_memory("MemTotal: x kB\nMemFree: 1 kB\n", std::nullopt, 4096), std::runtime_error);
    EXPECT_THROW(compute_virtual_memory("", std::nullopt, 4096), std::runtime_error);
}

TEST(VirtualMemory, AbsurdFiguresDoNotOverflow) {
    // The first total does not fit in 64 bits; the second does, but not once multiplied by 1024.
    // Neither is accepted, so the total counts as missing.
    std::string text = "MemTotal: 99999999999999999999 kB\nMemTotal: 9223372036854775807 kB\nMemFree: 1 kB\n";
    EXPECT_THROW(compute_virtual_memory(text, std::nullopt, 4096), std::runtime_error);
    std::string huge_low = std::string(k_without_available);
    // The low watermarks, capped, still exceed all memory: nothing is available.
    EXPECT_EQ(compute_virtual_memory(huge_low, std::string("low 9223372036854775807\nlow 1099511627776\n"), 65536)
                  .available,
              0);
}

TEST(VirtualMemory, ReadsBelowRoot) {
    FixtureTree tree;
    tree.write("proc/meminfo", k_without_available);
    tree.write("proc/zoneinfo", k_zoneinfo);
    VirtualMemory vm = virtual_memory(tree.root());
    EXPECT_EQ(vm.total, 8000000 * KiB);
    // The expected value uses the machine's real page size, as virtual_memory takes no page size
    // from its caller.
    EXPECT_EQ(vm.available,
              compute_virtual_memory(k_without_available, std::string(k_zoneinfo), sysconf(_SC_PAGESIZE)).available);
    FixtureTree empty;
    EXPECT_THROW(virtual_memory(empty.root()), std::runtime_error);
}

}  // namespace
