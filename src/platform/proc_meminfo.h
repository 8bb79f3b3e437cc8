#pragma once
// /proc/meminfo as a table of kB figures.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tolvane::platform {

// "MemTotal:  16318456 kB" gives MemTotal -> 16318456.  Lines that do not
// have a name, a colon and a number are left out, so a figure that the kernel
// wrote in a form we cannot read counts as missing.
std::map<std::string, std::uint64_t, std::less<>> parse_meminfo(std::string_view text);
std::map<std::string, std::uint64_t, std::less<>> read_meminfo(const std::string& root = "/");

}  // namespace tolvane::platform
