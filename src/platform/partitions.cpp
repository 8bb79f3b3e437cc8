#include "platform/partitions.h"

namespace tolvane::platform {

std::vector<Partition> disk_partitions(const std::string&) { return {}; }

}  // namespace tolvane::platform
