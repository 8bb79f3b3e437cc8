#pragma once
// The default listing of mounted file systems of physical devices, shared by
// the monitoring snapshot and the hardware inventory.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct Partition {
    std::string device;      // "/dev/sda1"; /dev/root resolved where possible
    std::string mountpoint;  // "/"
    std::string fstype;      // "ext4"
    std::string opts;        // "rw,relatime"
};

// Reads the mount table below `root` ("/" on a live host; a fixture tree in
// tests) and answers the entries in mount-table order.
std::vector<Partition> disk_partitions(const std::string& root = "/");

// The same, with the device numbers of the root file system given instead of
// taken from stat() of `root` (a fixture tree lives on the host's disk).
std::vector<Partition> disk_partitions(const std::string& root, unsigned root_major,
                                       unsigned root_minor);

// Every entry of a mount table (mtab or /proc/self/mounts form), octal
// escapes such as \040 decoded.  Lines with fewer than four fields and
// comment lines are skipped.
std::vector<Partition> parse_mounts(std::string_view text);

// The file-system types of /proc/filesystems that are backed by a device
// (lines without the "nodev" mark), plus "zfs".
std::set<std::string> parse_device_filesystems(std::string_view text);

// The name ("sda1") that /proc/partitions gives for the device numbers.
std::optional<std::string> parse_partitions_name(std::string_view text, unsigned major,
                                                 unsigned minor);

// "/dev/NAME" of the block device with these numbers, looked up in
// /proc/partitions, /sys/dev/block/MAJOR:MINOR/uevent and /sys/class/block/*/dev
// below root, in that order.
std::optional<std::string> find_block_device(const std::string& root, unsigned major,
                                             unsigned minor);

}  // namespace tolvane::platform
