/*
 * Checks how host facts become the ordered JSON of the hardware model. Conversions are fed
 * hand-made descriptions and lookups, so their output can be compared as exact text, key order
 * included. Tests that read the live host can check little more than types, ranges and shape. Time
 * zone and agent version come from the environment, so the tests that set them also unset them
 * before they end.
 */
#include "model/hardware.h"

#include "counted_program.h"
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

using namespace tolvane::model;
using tolvane::platform::CpuDescription;
using tolvane::platform::Partition;
using tolvane::platform::VirtualMemory;
using tolvane::testing::CountedProgram;

namespace {

TEST(CpuDict, FourKeysInOrder) {
    CpuDescription d{"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", 8, "X86_64", "2.4000 GHz"};
    EXPECT_EQ(cpu_dict_from(d).dump(),
              R"({"cpu_name":"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz","cpu_count":8,"cpu_arch":"X86_64","cpu_hz":"2.4000 GHz"})");
    // An absent architecture keeps its key with a null value, whereas an empty model name or clock
    // makes the conversion fail.
    d.arch.reset();
    EXPECT_TRUE(cpu_dict_from(d)["cpu_arch"].is_null());
}

TEST(CpuDict, MissingModelOrClockFails) {
    EXPECT_THROW(cpu_dict_from(CpuDescription{"Cortex-A53", 4, "ARM_8", ""}), std::runtime_error);
    EXPECT_THROW(cpu_dict_from(CpuDescription{"", 4, "ARM_8", "1.2000 GHz"}), std::runtime_error);
}

// Bytes are divided by 1048576 and the remainder dropped, so 1048575 bytes give 0 and 3 MiB plus
// 1048575 bytes give 3.
TEST(MemDict, MiBTruncatedInOrder) {
    VirtualMemory vm;
    vm.used = 1048575;
    vm.available = 3 * 1048576 + 1048575;
    vm.total = 8 * 1048576;
    EXPECT_EQ(mem_dict_from(vm).dump(), R"({"mem_used":0,"mem_available":3,"mem_total":8})");
}

TEST(DiskDict, ListingOrderFirstPlaceLastFigures) {
    std::vector<Partition> listing = {
        {"/dev/sda1", "/", "ext4", "rw"},
        {"/dev/sdb1", "/data", "xfs", "rw"},
        {"/dev/sdc1", "/", "ext4", "rw"},
        {"/dev/sdd1", "/tiny", "vfat", "rw"},
    };
    // The counter lets one mount point report different figures: "/" is measured on call 1 (100
    // and 50 MiB) and again on call 3 (200 and 70 MiB). The result keeps "/" in its first place
    // but with the figures of call 3.
    int calls = 0;
    auto usage = [&calls](const std::string& mountpoint) {
        ++calls;
        if (mountpoint == "/tiny") return DiskUsage{1048575, 0};
        if (mountpoint == "/data") return DiskUsage{10LL << 30, 1LL << 30};
        return calls == 1 ? DiskUsage{100LL << 20, 50LL << 20} : DiskUsage{200LL << 20, 70LL << 20};
    };
    EXPECT_EQ(disk_dict_from(listing, usage).dump(),
              R"({"disk_size":{"/":200,"/data":10240,"/tiny":0},"disk_used":{"/":70,"/data":1024,"/tiny":0}})");
}

TEST(DiskDict, EmptyListingGivesEmptyMappings) {
    EXPECT_EQ(disk_dict_from({}, statvfs_usage).dump(), R"({"disk_size":{},"disk_used":{}})");
}

TEST(DiskDict, UnreadableMountPointFails) {
    std::vector<Partition> listing = {{"/dev/sda1", "/nonexistent/mount/point", "ext4", "rw"}};
    EXPECT_THROW(disk_dict_from(listing, statvfs_usage), std::system_error);
}

TEST(DiskDict, StatvfsOfRootIsConsistent) {
    DiskUsage root = statvfs_usage("/");
    EXPECT_GT(root.total, 0);
    EXPECT_LE(root.used, root.total);
}

TEST(LocalTime, FollowsTheTimeZone) {
    // A POSIX TZ offset counts westwards, so "UTC-3" is three hours ahead of UTC and time 0 reads
    // 03:00:00.
    setenv("TZ", "UTC-3", 1);
    tzset();
    EXPECT_EQ(local_time_text(0), "1970-01-01 03:00:00");
    EXPECT_EQ(local_time_text(1715936621), "2024-05-17 12:03:41");
    unsetenv("TZ");
    tzset();
}

// "2024-05-17 09:03:41"
bool looks_like_date_time(const std::string& text) {
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // Equal lengths keep text[i] in range below. Only the shape is compared, 'd' standing for one
    // digit, so a month of 99 would pass.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// The IPv4 lookups give an address and the IPv6 ones an empty Address, which the record shows as
// false. The newline after the public IPv4 must come through unchanged.
AddressLookups fixed_lookups() {
    AddressLookups lookups;
    lookups.public_ipv4 = [] { return Address("203.0.113.7\n"); };
    lookups.public_ipv6 = [] { return Address(); };
    lookups.host_ipv4 = [] { return Address("192.0.2.2"); };
    lookups.host_ipv6 = [] { return Address(); };
    return lookups;
}

TEST(SystemInfo, ThirteenKeysInOrderWithFalseKept) {
    setenv("TOLVANE_AGENT_VERSION", "1.1.2", 1);
    nlohmann::ordered_json info = get_system_info(fixed_lookups());
    std::vector<std::string> keys;
    for (const auto& item : info.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"operating_system", "operating_version", "cpu_info", "mem_info",
                                              "disk_info", "hostname", "version", "auth", "data_time",
                                              "public_ipv4", "public_ipv6", "host_ipv4", "host_ipv6"}));
    EXPECT_TRUE(info["operating_system"].is_string());
    EXPECT_TRUE(info["operating_version"].is_string());
    EXPECT_EQ(info["cpu_info"].size(), 4U);
    EXPECT_EQ(info["mem_info"].size(), 3U);
    EXPECT_GT(info["mem_info"]["mem_total"].get<long long>(), 0);
    EXPECT_EQ(info["hostname"], get_hostname());
    EXPECT_EQ(info["version"], "1.1.2");
    EXPECT_EQ(info["auth"], "token.tolvane.invalid");
    EXPECT_TRUE(looks_like_date_time(info["data_time"].get<std::string>())) << info["data_time"];
    EXPECT_EQ(info["public_ipv4"], "203.0.113.7\n");
    EXPECT_EQ(info["public_ipv6"], false);
    EXPECT_EQ(info["host_ipv4"], "192.0.2.2");
    EXPECT_EQ(info["host_ipv6"], false);
    unsetenv("TOLVANE_AGENT_VERSION");
}

TEST(SystemInfo, LookupErrorPassesToTheCaller) {
    AddressLookups lookups = fixed_lookups();
    int later_calls = 0;
    // The return type is spelled out because a lambda that only throws is otherwise deduced to
    // return void.
    lookups.public_ipv6 = []() -> Address { throw PublicLookupError("no reply head within 5 seconds"); };
    lookups.host_ipv4 = [&later_calls] { ++later_calls; return Address(); };
    EXPECT_THROW(get_system_info(lookups), PublicLookupError);
    // The lookups run in turn, so an error in the public IPv6 one must leave the host IPv4 one
    // uncalled.
    EXPECT_EQ(later_calls, 0);
}

// Reading the distribution runs lsb_release; a counted stand-in shows that
// later calls do not read again (the first runs it at most once: none when an
// earlier test in this process has read it).
TEST(SystemInfo, OperatingSystemIsReadOnce) {
    CountedProgram lsb_release("lsb_release", "Description:\tCounted Linux 1.2.3\n");
    const auto first = get_operating_system();
    const int runs = lsb_release.runs();
    EXPECT_LE(runs, 1);
    EXPECT_EQ(get_operating_system(), first);
    EXPECT_EQ(get_operating_system(), first);
    EXPECT_EQ(lsb_release.runs(), runs);
}

}  // namespace
