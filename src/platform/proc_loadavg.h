#pragma once
// /proc/loadavg: the 1, 5 and 15 minute load averages (what getloadavg reads).
#include <array>
#include <string>
#include <string_view>

namespace tolvane::platform {

// Throws std::runtime_error when the first three fields are not numbers.
std::array<double, 3> parse_loadavg(std::string_view text);
std::array<double, 3> read_loadavg(const std::string& root = "/");

}  // namespace tolvane::platform
