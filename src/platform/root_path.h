#pragma once
// Small helpers for readers that work below a root directory ("/" on a live
// host, a fixture tree in tests).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// root joined with an absolute host path: under_root("/tmp/t", "/proc/stat")
// is "/tmp/t/proc/stat"; under_root("/", "/proc/stat") is "/proc/stat".
std::string under_root(std::string_view root, std::string_view path);

// The whole content of a file.  Throws std::system_error naming the path when
// it cannot be opened or read.
std::string read_text(const std::string& path);

// The file's content, or nullopt when it cannot be opened or read.
std::optional<std::string> read_text_if(const std::string& path);

// The names in a directory, "." and ".." left out, sorted; empty when the
// directory cannot be read.
std::vector<std::string> sorted_entries(const std::string& dir);

}  // namespace tolvane::platform
