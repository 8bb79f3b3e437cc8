#pragma once
// The hardware inventory record: operating system, CPU, memory, disks, host
// name, agent version and the host's addresses, gathered afresh on each call.
#include "model/addresses.h"
#include "platform/cpu_description.h"
#include "platform/partitions.h"
#include "platform/virtual_memory.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::model {

// The four address look-ups, in the order the record stores them.
struct AddressLookups {
    std::function<Address()> public_ipv4 = get_public_ipv4;
    std::function<Address()> public_ipv6 = get_public_ipv6;
    std::function<Address()> host_ipv4 = get_ipv4_address;
    std::function<Address()> host_ipv6 = get_ipv6_address;
};

// The 13-key record, keys in the system's order; a failed look-up is JSON
// false.  Throws when any figure cannot be read (no partial record).
nlohmann::ordered_json get_system_info(const AddressLookups& lookups = {});

// cpu_name, cpu_count, cpu_arch (null when unknown), cpu_hz.  Throws when the
// description has no model text or no clock.
nlohmann::ordered_json get_cpu_dict();
nlohmann::ordered_json cpu_dict_from(const platform::CpuDescription& description);

// mem_used, mem_available, mem_total in MiB.
nlohmann::ordered_json get_mem_dict(const std::string& root = "/");
nlohmann::ordered_json mem_dict_from(const platform::VirtualMemory& memory);

struct DiskUsage {  // bytes
    std::int64_t total = 0;
    std::int64_t used = 0;
};
using DiskUsageReader = std::function<DiskUsage(const std::string& mountpoint)>;

// statvfs of a mount point; throws std::system_error when it fails.
DiskUsage statvfs_usage(const std::string& mountpoint);

// disk_size and disk_used, mount point -> MiB, in listing order.
nlohmann::ordered_json get_disk_dict(const std::string& root = "/");
nlohmann::ordered_json disk_dict_from(const std::vector<platform::Partition>& partitions,
                                      const DiskUsageReader& usage);

// (display name, version) of the distribution, read once per process.
std::pair<std::string, std::string> get_operating_system();

std::string get_hostname();

// "%Y-%m-%d %H:%M:%S" in the agent's local time zone.
std::string local_time_text(std::time_t when);

// Byte count to whole MiB, truncated toward zero.
std::int64_t to_mib(std::int64_t bytes);

}  // namespace tolvane::model
