/*
 * Builds the inventory record as ordered JSON, one section per helper, joined by get_system_info.
 * The get_*_dict functions read the live machine and pass plain structs to the *_dict_from
 * functions, which check, convert and lay out the figures without touching the host. A reading
 * that fails throws and abandons the whole record, while an address look-up without a result
 * merely leaves its mark in its own field.
 */
#include "model/hardware.h"

#include "model/version.h"
#include "platform/distribution.h"
#include "platform/settings.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <system_error>

namespace tolvane::model {
namespace {

// Both branches are spelled as ordered_json because the conditional operator needs one common
// type, which a string and a bool lack.
nlohmann::ordered_json address_value(const Address& address) {
    return address ? nlohmann::ordered_json(*address) : nlohmann::ordered_json(false);
}

}  // namespace

// The remainder is dropped: 1,572,864 bytes (1.5 MiB) give 1, and anything below 1,048,576 gives
// 0.
std::int64_t to_mib(std::int64_t bytes) { return bytes / 1048576; }

nlohmann::ordered_json cpu_dict_from(const platform::CpuDescription& description) {
    // Both texts are checked before the first key is written, whereas a missing architecture is
    // tolerated and stored as null.
    if (description.brand.empty()) throw std::runtime_error("the CPU description has no model text");
    if (description.hz_advertised.empty()) throw std::runtime_error("the CPU description has no advertised clock");
    nlohmann::ordered_json cpu;
    cpu["cpu_name"] = description.brand;
    cpu["cpu_count"] = description.count;
    cpu["cpu_arch"] = description.arch ? nlohmann::ordered_json(*description.arch) : nlohmann::ordered_json(nullptr);
    cpu["cpu_hz"] = description.hz_advertised;
    return cpu;
}

nlohmann::ordered_json get_cpu_dict() { return cpu_dict_from(platform::describe_cpu()); }

nlohmann::ordered_json mem_dict_from(const platform::VirtualMemory& memory) {
    nlohmann::ordered_json mem;
    mem["mem_used"] = to_mib(memory.used);
    mem["mem_available"] = to_mib(memory.available);
    mem["mem_total"] = to_mib(memory.total);
    return mem;
}

nlohmann::ordered_json get_mem_dict(const std::string& root) {
    return mem_dict_from(platform::virtual_memory(root));
}

DiskUsage statvfs_usage(const std::string& mountpoint) {
    struct statvfs st {};
    if (statvfs(mountpoint.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "statvfs " + mountpoint);
    }
    // statvfs counts f_blocks and f_bfree in units of f_frsize, not f_bsize. With 4096-byte
    // fragments, 1000 blocks and 250 free, the total is 4,096,000 bytes and the used part
    // 3,072,000.
    const auto fragment = static_cast<std::int64_t>(st.f_frsize);
    const auto blocks = static_cast<std::int64_t>(st.f_blocks);
    const auto free_blocks = static_cast<std::int64_t>(st.f_bfree);
    return DiskUsage{blocks * fragment, (blocks - free_blocks) * fragment};
}

nlohmann::ordered_json disk_dict_from(const std::vector<platform::Partition>& partitions,
                                      const DiskUsageReader& usage) {
    // A mount point listed twice keeps its first place and its last figures.
    nlohmann::ordered_json size = nlohmann::ordered_json::object();
    // Both maps start as objects so that an empty partition list yields {} for each instead of
    // null.
    nlohmann::ordered_json used = nlohmann::ordered_json::object();
    for (const auto& partition : partitions) {
        DiskUsage figures = usage(partition.mountpoint);
        size[partition.mountpoint] = to_mib(figures.total);
        used[partition.mountpoint] = to_mib(figures.used);
    }
    nlohmann::ordered_json disk;
    disk["disk_size"] = std::move(size);
    disk["disk_used"] = std::move(used);
    return disk;
}

nlohmann::ordered_json get_disk_dict(const std::string& root) {
    return disk_dict_from(platform::disk_partitions(root), statvfs_usage);
}

std::pair<std::string, std::string> get_operating_system() {
    const platform::Distribution& distribution = platform::host_distribution();
    return {distribution.name, distribution.version};
}

std::string get_hostname() {
    // The last byte is never handed to gethostname and stays zero, so the text is terminated even
    // when the call fills all it was given.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "gethostname");
    }
    return name;
}

std::string local_time_text(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) throw std::runtime_error("local time out of range");
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

nlohmann::ordered_json get_system_info(const AddressLookups& lookups) {
    nlohmann::ordered_json info;
    auto [system_name, system_version] = get_operating_system();
    // ordered_json keeps keys in the order of assignment, so moving one of these statements
    // changes the order of the record.
    info["operating_system"] = system_name;
    info["operating_version"] = system_version;
    info["cpu_info"] = get_cpu_dict();
    info["mem_info"] = get_mem_dict();
    info["disk_info"] = get_disk_dict();
    info["hostname"] = get_hostname();
    info["version"] = version();
    info["auth"] = platform::k_placeholder_marker;
    // Stamped after the machine's own readings but before the address look-ups, so time spent on
    // those is not reflected here.
    info["data_time"] = local_time_text(std::time(nullptr));
    info["public_ipv4"] = address_value(lookups.public_ipv4());
    info["public_ipv6"] = address_value(lookups.public_ipv6());
    info["host_ipv4"] = address_value(lookups.host_ipv4());
    info["host_ipv6"] = address_value(lookups.host_ipv6());
    return info;
}

}  // namespace tolvane::model
