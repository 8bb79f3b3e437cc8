#pragma once
// The default listing of mounted file systems of physical devices, shared by
// the monitoring snapshot and the hardware inventory.
#include <string>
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

}  // namespace tolvane::platform
