#pragma once
// The monitoring snapshot: a fresh measurement of the host on every call.
// Readers take the root of the tree they read ("/" on a live host) so tests
// can feed fixture trees; the arithmetic is reachable on its own for tests.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "model/monitor_figures.h"
#include "platform/partitions.h"
#include "platform/proc_stat.h"

namespace tolvane::model {

// File-system types that get_hdd counts (compared in lower case).
inline constexpr std::array<std::string_view, 13> valid_fs = {
    "ext4", "ext3", "ext2", "reiserfs", "jfs", "btrfs", "fuseblk",
    "zfs",  "simfs", "ntfs", "fat32",   "exfat", "xfs"};

// The 21-key record.  Takes at least INTERVAL seconds (the CPU sample comes
// first).  Throws when a host figure cannot be read.
nlohmann::json return_monitor();

// CPU busy percent over the next INTERVAL seconds, one decimal.
double get_cpu(const std::string& root = "/");
// (NET_IN, NET_OUT): byte totals of the counted interfaces.
std::pair<std::uint64_t, std::uint64_t> liuliang(const std::string& root = "/");
// Whole seconds since boot.
std::int64_t get_uptime(const std::string& root = "/");
// (total, used) of main memory and of swap, in KiB.
std::pair<std::int64_t, std::int64_t> get_memory(const std::string& root = "/");
std::pair<std::int64_t, std::int64_t> get_swap(const std::string& root = "/");
// (total, used) in MiB of the counted disks.
std::pair<std::int64_t, std::int64_t> get_hdd();
// (tcp, udp, process, thread) counted by four shell pipelines; all four 0
// when any of them fails.  Never throws.
std::array<std::int64_t, 4> tupd();

// Text to its UTF-8 bytes and bytes to text.  The bytes must be valid UTF-8
// (std::invalid_argument otherwise).
std::vector<unsigned char> byte_str(std::string_view object);
std::string byte_str(const std::vector<unsigned char>& object);
// Anything else prints a line naming its type and gives no value.
template <typename T>
    requires(!std::is_convertible_v<const T&, std::string_view> &&
             !std::is_same_v<T, std::vector<unsigned char>>)
std::optional<std::string> byte_str(const T&);
// Prints the line for byte_str; `mangled` is a typeid name.
void print_unsupported_type(const char* mangled);

// The arithmetic behind the getters, reachable on its own for tests.

// Busy percent between two samples, ticks converted with ticks_per_second.
double cpu_percent(const platform::CpuTicks& before, const platform::CpuTicks& after,
                   long ticks_per_second);
// x rounded to one decimal: the nearest multiple of 0.1 to the exact binary
// value, an exact tie going to the even digit.
double round_one_decimal(double x);
std::int64_t uptime_since(double now_seconds, std::int64_t boot_time);

// /proc/meminfo figures in kB, as platform::meminfo_fields gives them.
using Meminfo = std::map<std::string, std::int64_t>;
std::pair<std::int64_t, std::int64_t> memory_from(const Meminfo& meminfo);

struct SwapBytes {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};
// SwapTotal/SwapFree, or the fallback's figures when either line is missing.
std::pair<std::int64_t, std::int64_t> swap_from(const Meminfo& meminfo,
                                                const std::function<SwapBytes()>& fallback);
SwapBytes sysinfo_swap();

struct FsBlocks {
    std::uint64_t blocks = 0;  // f_blocks
    std::uint64_t bfree = 0;   // f_bfree
    std::uint64_t frsize = 0;  // f_frsize
};
// statvfs() of a mount point; throws std::system_error when refused.
FsBlocks statvfs_blocks(const std::string& mountpoint);
std::pair<std::int64_t, std::int64_t> hdd_from(
    const std::vector<platform::Partition>& partitions,
    const std::function<FsBlocks(const std::string&)>& measure);

// A count pipeline's output: everything but the last character, read as a
// decimal integer (blanks around it allowed); nullopt when it is not one.
std::optional<std::int64_t> parse_count_output(std::string_view output);

template <typename T>
    requires(!std::is_convertible_v<const T&, std::string_view> &&
             !std::is_same_v<T, std::vector<unsigned char>>)
std::optional<std::string> byte_str(const T&) {
    print_unsupported_type(typeid(T).name());
    return std::nullopt;
}

}  // namespace tolvane::model
