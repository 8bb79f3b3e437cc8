/*
 * Moves the process's RLIMIT_NOFILE soft limit up to the wanted value, capped at the hard limit.
 */
#include "platform/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace tolvane::platform {

std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        rlimit raised{target, limit.rlim_max};
        // When the raise is refused, rlim_cur keeps the value read earlier, so that is returned.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = target;
    }
    return limit.rlim_cur;
}

}  // namespace tolvane::platform
