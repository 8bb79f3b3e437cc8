#pragma once
// /proc/stat: the summed "cpu" line and the boot time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// The numbers of the first "cpu" line in kernel order: user, nice, system,
// idle, iowait, irq, softirq, then steal, guest and guest_nice where the
// kernel writes them (7 to 10 numbers; further ones are dropped).
struct CpuTicks {
    std::vector<std::uint64_t> fields;
};

// Throws std::runtime_error when the first line is not a "cpu" line of at
// least seven numbers.
CpuTicks parse_cpu_ticks(std::string_view stat_text);
CpuTicks read_cpu_ticks(const std::string& root = "/");

// The number on the "btime" line (seconds since the epoch).  Throws
// std::runtime_error when there is no such line or it holds no number.
std::int64_t parse_boot_time(std::string_view stat_text);
std::int64_t read_boot_time(const std::string& root = "/");

}  // namespace tolvane::platform
