/*
 * Lists the mounted filesystems that sit on devices, working from text tables read below a given
 * root directory. The mount table is parsed into entries, placeholder names for the root device
 * are swapped for real ones by device number, and entries with no device or with a type that needs
 * none are dropped. No state is kept between calls, so each call reads the tables again.
 */
#include "platform/partitions.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/root_path.h"
#include "platform/text_fields.h"

namespace tolvane::platform {
namespace {

// The mount table writes blanks, tabs, line feeds and backslashes in names as
// three-digit octal escapes.
std::string unescape_octal(std::string_view field) {
    auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The size test guarantees three characters after the backslash. For example \040 gives
        // 0*64 + 4*8 + 0 = 32, a blank. Values above 255, such as \777, fit no byte, so the
        // backslash is copied and its digits follow as plain text.
        if (field[i] == '\\' && field.size() - i >= 4 && is_octal(field[i + 1]) &&
            is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xff) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}


std::string mount_table_path(const std::string& root) {
    std::string mtab = under_root(root, "/etc/mtab");
    struct stat st {};
    // stat follows links, so a linked mtab counts when its target is a regular file; otherwise the
    // kernel's own table is used.
    if (stat(mtab.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return mtab;
    return under_root(root, "/proc/self/mounts");
}

std::vector<Partition> list_partitions(const std::string& root,
                                       std::optional<std::pair<unsigned, unsigned>> root_dev) {
    std::vector<Partition> entries = parse_mounts(read_text(mount_table_path(root)));
    std::set<std::string> device_types =
        parse_device_filesystems(read_text(under_root(root, "/proc/filesystems")));

    // Set on the first placeholder entry, so the device search runs at most once per call, even
    // when it finds nothing.
    bool root_looked_up = false;
    std::optional<std::string> root_device;
    std::vector<Partition> result;
    for (Partition& entry : entries) {
        if (entry.device == "none") entry.device.clear();
        if (entry.device == "/dev/root" || entry.device == "rootfs") {
            if (!root_looked_up) {
                root_looked_up = true;
                // Without numbers from the caller, the device holding the root directory itself is
                // used.
                if (!root_dev) {
                    struct stat st {};
                    if (stat(under_root(root, "/").c_str(), &st) == 0) {
                        root_dev = std::make_pair(major(st.st_dev), minor(st.st_dev));
                    }
                }
                if (root_dev) root_device = find_block_device(root, root_dev->first, root_dev->second);
            }
            // If the search failed, the entry keeps its placeholder name and still goes through
            // the filters below.
            if (root_device) entry.device = *root_device;
        }
        if (entry.device.empty()) continue;
        if (device_types.count(entry.fstype) == 0) continue;
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace

std::vector<Partition> parse_mounts(std::string_view text) {
    std::vector<Partition> entries;
    for_each_line(text, [&](std::string_view line) {
        auto fields = split_blanks(line);
        // The size test must come first, since fields[0] exists only on a line that has fields.
        if (fields.size() < 4 || fields[0].front() == '#') return;
        entries.push_back(Partition{unescape_octal(fields[0]), unescape_octal(fields[1]),
                                    unescape_octal(fields[2]), unescape_octal(fields[3])});
    });
    return entries;
}

std::set<std::string> parse_device_filesystems(std::string_view text) {
    std::set<std::string> types;
    for_each_line(text, [&](std::string_view line) {
        auto fields = split_blanks(line);
        // The kernel writes "nodev tmpfs" for types without a block device but just "ext4" for the
        // others, so a single field marks a device type.
        if (fields.size() == 1) types.emplace(fields[0]);
    });
    // zfs is marked nodev but sits on real disks.
    types.emplace("zfs");
    return types;
}

std::optional<std::string> parse_partitions_name(std::string_view text, unsigned major_no,
                                                 unsigned minor_no) {
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        // The callback cannot end the loop, so once a name is found the remaining lines are
        // skipped here and the first match stands.
        if (found) return;
        auto fields = split_blanks(line);
        if (fields.size() < 4) return;
        unsigned ma = 0, mi = 0;
        if (parse_number(fields[0], ma) && parse_number(fields[1], mi) && ma == major_no &&
            mi == minor_no) {
            found = std::string(fields[3]);
        }
    });
    return found;
}

// Tries three sources in turn and returns the first name found: the partitions table, the uevent
// file for the number pair, then a scan of every block device. For 8 and 1 the later two look for
// "8:1".
std::optional<std::string> find_block_device(const std::string& root, unsigned major_no,
                                             unsigned minor_no) {
    if (auto text = read_text_if(under_root(root, "/proc/partitions"))) {
        if (auto name = parse_partitions_name(*text, major_no, minor_no)) return "/dev/" + *name;
    }
    std::string numbers = std::to_string(major_no) + ":" + std::to_string(minor_no);
    if (auto text = read_text_if(under_root(root, "/sys/dev/block/" + numbers + "/uevent"))) {
        std::optional<std::string> name;
        for_each_line(*text, [&](std::string_view line) {
            if (!name && line.substr(0, 8) == "DEVNAME=") name = std::string(trim_blanks(line.substr(8)));
        });
        if (name && !name->empty()) return "/dev/" + *name;
    }
    std::string class_dir = under_root(root, "/sys/class/block");
    for (const std::string& name : sorted_entries(class_dir)) {
        auto text = read_text_if(class_dir + "/" + name + "/dev");
        // The dev file ends in a line feed, which has to be trimmed for the comparison to match.
        if (text && trim_blanks(*text) == numbers) return "/dev/" + name;
    }
    return std::nullopt;
}

// Passing no numbers defers the stat of the root until a placeholder entry needs it.
std::vector<Partition> disk_partitions(const std::string& root) {
    return list_partitions(root, std::nullopt);
}

std::vector<Partition> disk_partitions(const std::string& root, unsigned root_major,
                                       unsigned root_minor) {
    return list_partitions(root, std::make_pair(root_major, root_minor));
}

}  // namespace tolvane::platform
