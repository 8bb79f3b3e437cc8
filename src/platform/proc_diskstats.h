#pragma once
// System-wide disk counters: /proc/diskstats, or the stat files below
// /sys/block when that is absent.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct DiskSectors {
    std::string name;  // "sda", "dm-0", "sda1"
    std::uint64_t read_sectors = 0;
    std::uint64_t write_sectors = 0;
};

// One entry per line.  The kernel has written lines of 7, 14, 15 and 18 or
// more fields over the years; a line of any other length, or a counter that
// is not a number, throws std::runtime_error.
std::vector<DiskSectors> parse_diskstats(std::string_view text);

// The read and write sector counts (fields 3 and 7) of a /sys/block stat
// file; throws std::runtime_error when they are missing.
DiskSectors parse_sys_block_stat(std::string name, std::string_view text);

// /proc/diskstats below root, or when it does not exist every directory below
// each /sys/block entry that holds a stat file.  Throws when neither exists.
std::vector<DiskSectors> read_disk_sectors(const std::string& root = "/");

// True when /sys/block lists the device (a "/" in the name is written "!"
// there): whole disks and virtual block devices, not partitions.
bool sys_block_lists(const std::string& root, std::string_view device);

}  // namespace tolvane::platform
