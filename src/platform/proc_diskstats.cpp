/*
 * Turns the kernel's disk counters into DiskSectors entries, in sectors as the kernel counts them.
 * read_disk_sectors picks the source: parse_diskstats handles /proc/diskstats when it exists,
 * otherwise walk_stat_files gathers the stat files below /sys/block through parse_sys_block_stat.
 * A malformed line or stat file throws, so the caller gets no partial list. sys_block_lists stands
 * apart and only tests whether a name is present.
 */
#include "platform/proc_diskstats.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/root_path.h"
#include "platform/text_fields.h"

namespace tolvane::platform {
namespace {

std::uint64_t counter(std::string_view field, std::string_view line) {
    std::uint64_t value = 0;
    if (!parse_number(field, value)) {
        throw std::runtime_error("/proc/diskstats: malformed line: " + std::string(line));
    }
    return value;
}

// lstat does not follow links, so a link counts as present even when its target is missing.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}


// Walks `dir` and the real directories below it (links are not followed:
// sysfs is full of them and some lead back up), collecting every stat file.
void walk_stat_files(const std::string& dir, const std::string& name, int depth,
                     std::vector<DiskSectors>& out) {
    struct stat st {};
    // The directory's own counters go in before those of its children, so sda comes ahead of sda1.
    if (stat((dir + "/stat").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        out.push_back(parse_sys_block_stat(name, read_text(dir + "/stat")));
    }
    // The /sys/block entry itself is depth 0, so stat files are read down to depth 8 and no
    // deeper.
    if (depth >= 8) return;
    for (const std::string& child : sorted_entries(dir)) {
        std::string path = dir + "/" + child;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            walk_stat_files(path, child, depth + 1, out);
        }
    }
}

}  // namespace

std::vector<DiskSectors> parse_diskstats(std::string_view text) {
    std::vector<DiskSectors> disks;
    for_each_line(text, [&](std::string_view line) {
        auto f = split_blanks(line);
        // Field numbers below count from 1, as the kernel documents them.
        std::size_t name, reads, writes;
        // The field count alone selects the layout. The 7-field line "8 1 sda1 10 80 20 160" gives
        // sda1 with 80 sectors read and 160 written; 16 or 17 fields fit no layout and throw.
        if (f.size() == 14 || f.size() >= 18) {
            name = 3, reads = 6, writes = 10;
        } else if (f.size() == 15) {
            name = 4, reads = 6, writes = 10;
        } else if (f.size() == 7) {
            name = 3, reads = 5, writes = 7;
        } else {
            throw std::runtime_error("/proc/diskstats: line of " + std::to_string(f.size()) +
                                     " fields: " + std::string(line));
        }
        disks.push_back(DiskSectors{std::string(f[name - 1]), counter(f[reads - 1], line),
                                    counter(f[writes - 1], line)});
    });
    return disks;
}

DiskSectors parse_sys_block_stat(std::string name, std::string_view text) {
    auto f = split_blanks(text.substr(0, text.find('\n')));
    std::uint64_t reads = 0, writes = 0;
    if (f.size() < 7 || !parse_number(f[2], reads) || !parse_number(f[6], writes)) {
        throw std::runtime_error("malformed stat file of block device " + name);
    }
    return DiskSectors{std::move(name), reads, writes};
}

std::vector<DiskSectors> read_disk_sectors(const std::string& root) {
    std::string diskstats = under_root(root, "/proc/diskstats");
    // Existence decides, not readability: a diskstats file that is present but cannot be read
    // throws from read_text instead of falling back to /sys/block.
    if (exists(diskstats)) return parse_diskstats(read_text(diskstats));
    std::string sys_block = under_root(root, "/sys/block");
    if (!exists(sys_block)) {
        throw std::system_error(ENOENT, std::generic_category(),
                                "neither /proc/diskstats nor /sys/block is present");
    }
    std::vector<DiskSectors> disks;
    for (const std::string& entry : sorted_entries(sys_block)) {
        // The entry's path is used without a link check, so an entry that is itself a link is
        // still entered; links are refused only below it.
        walk_stat_files(sys_block + "/" + entry, entry, 0, disks);
    }
    return disks;
}

bool sys_block_lists(const std::string& root, std::string_view device) {
    std::string name(device);
    std::replace(name.begin(), name.end(), '/', '!');
    // "cciss/c0d0" has become "cciss!c0d0" by now, a single path component. An empty name, "." or
    // ".." would resolve to a directory that exists and wrongly count as a device.
    if (name.empty() || name == "." || name == "..") return false;
    return exists(under_root(root, "/sys/block/" + name));
}

}  // namespace tolvane::platform
