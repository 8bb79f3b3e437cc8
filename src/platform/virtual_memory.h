#pragma once
// Virtual-memory figures of the hardware inventory, from /proc/meminfo with
// the MemAvailable estimate from /proc/zoneinfo for kernels that lack it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// "MemTotal:  16318292 kB" lines as {"MemTotal", 16318292}; lines that do not
// parse are skipped.
std::map<std::string, std::int64_t> meminfo_fields(std::string_view text);

// Sum of the second field of every zoneinfo line that begins with "low"
// (the zones' low watermarks, in pages).
std::int64_t zoneinfo_low_pages(std::string_view text);

struct VirtualMemory {  // bytes
    std::int64_t total = 0;
    std::int64_t available = 0;
    std::int64_t used = 0;
    std::int64_t free = 0;
};

// Throws std::runtime_error when MemTotal or MemFree is missing.
// `zoneinfo` is nullopt when /proc/zoneinfo cannot be opened.
VirtualMemory compute_virtual_memory(std::string_view meminfo, const std::optional<std::string>& zoneinfo,
                                     std::int64_t page_size);

// Reads `root`/proc/meminfo and `root`/proc/zoneinfo; throws
// std::runtime_error when meminfo cannot be read or lacks a required field.
VirtualMemory virtual_memory(const std::string& root = "/");

}  // namespace tolvane::platform
