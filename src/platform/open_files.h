#pragma once
// The process's limit on open descriptors.
#include <cstdint>

namespace tolvane::platform {

// Raises the soft limit on open descriptors toward `wanted`, never past the
// hard limit and never lowering it, and answers the soft limit in effect.
// Child processes inherit the limit; keeping it no higher than needed spares
// programs that size tables by it or use select() with its 1024 descriptors.
std::uint64_t raise_open_file_limit(std::uint64_t wanted);

}  // namespace tolvane::platform
