#pragma once
// /proc/net/dev: byte counters per network interface.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct InterfaceBytes {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
};

// Interfaces in file order.  The two header lines are skipped; every other
// line must be "name: " followed by exactly 16 numbers, or std::runtime_error
// is thrown.
std::vector<InterfaceBytes> parse_net_dev(std::string_view text);
std::vector<InterfaceBytes> read_net_dev(const std::string& root = "/");

}  // namespace tolvane::platform
