/*
 * Derives total, free, used and available memory in bytes from the kernel's meminfo and zoneinfo
 * texts. virtual_memory() reads both files below a given root and passes their text to
 * compute_virtual_memory(), which does no file access itself. Figures that do not parse are
 * treated as absent, and only MemTotal and MemFree are indispensable.
 */
#include "platform/virtual_memory.h"

#include "platform/reading.h"
#include "platform/root_path.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace tolvane::platform {
namespace {

// Figures beyond 2^50 are no real memory size; refusing them keeps the byte
// arithmetic below far from overflow.
constexpr std::int64_t k_figure_limit = std::int64_t{1} << 50;
// The cap bounds the product with the page size: 2^40 pages of 2^16 bytes are 2^56, well inside 64
// bits.
constexpr std::int64_t k_page_limit = std::int64_t{1} << 40;  // pages of up to 64 KiB

std::optional<std::int64_t> to_integer(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole word has to be a number, so "12kB" is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 0 || value > k_figure_limit) return std::nullopt;
    return value;
}

}  // namespace

std::map<std::string, std::int64_t> meminfo_fields(std::string_view text) {
    std::map<std::string, std::int64_t> fields;
    for (std::string_view line : split_lines(text)) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::vector<std::string_view> words = split_words(line.substr(colon + 1));
        if (words.empty()) continue;
        // Only the first word after the colon counts, so the unit is dropped and the value stays
        // in kB. emplace keeps the first of two lines with the same name.
        if (auto value = to_integer(words[0])) fields.emplace(std::string(trim(line.substr(0, colon))), *value);
    }
    return fields;
}

std::int64_t zoneinfo_low_pages(std::string_view text) {
    std::int64_t sum = 0;
    for (std::string_view line : split_lines(text)) {
        std::string_view trimmed = trim(line);
        if (!starts_with(trimmed, "low")) continue;
        std::vector<std::string_view> words = split_words(trimmed);
        if (words.size() < 2) continue;
        // Adds up the low watermarks of all zones, in pages; a "low" line without a usable number
        // adds nothing.
        if (auto value = to_integer(words[1])) sum = std::min(sum + *value, k_page_limit);
    }
    return sum;
}

VirtualMemory compute_virtual_memory(std::string_view meminfo, const std::optional<std::string>& zoneinfo,
                                     std::int64_t page_size) {
    const auto fields = meminfo_fields(meminfo);
    auto bytes = [&fields](const char* key) -> std::optional<std::int64_t> {
        auto it = fields.find(key);
        if (it == fields.end()) return std::nullopt;
        // From kB to bytes; k_figure_limit keeps this at 2^60 or less.
        return it->second * 1024;
    };
    auto or_zero = [&bytes](const char* key) { return bytes(key).value_or(0); };

    auto total = bytes("MemTotal");
    auto free = bytes("MemFree");
    if (!total) throw std::runtime_error("/proc/meminfo has no MemTotal line");
    if (!free) throw std::runtime_error("/proc/meminfo has no MemFree line");

    VirtualMemory vm;
    vm.total = *total;
    vm.free = *free;

    std::int64_t cached = 0;
    if (auto c = bytes("Cached")) cached = *c + or_zero("SReclaimable");
    vm.used = vm.total - vm.free - or_zero("Buffers") - cached;
    // Buffers and cache can add up to more than total minus free; used then counts them in rather
    // than going negative.
    if (vm.used < 0) vm.used = vm.total - vm.free;

    std::int64_t available = or_zero("MemAvailable");
    // A MemAvailable that is missing or 0 leads to an estimate, which without zoneinfo or one of
    // the three fields is just free plus cached.
    if (available == 0) {
        auto active_file = bytes("Active(file)");
        auto inactive_file = bytes("Inactive(file)");
        auto reclaimable = bytes("SReclaimable");
        if (!active_file || !inactive_file || !reclaimable || !zoneinfo) {
            available = vm.free + or_zero("Cached");
        } else {
            // The kernel's own estimate: free memory above the low watermarks,
            // plus the page cache and reclaimable slab that can be dropped
            // without going below them.
            const std::int64_t low = zoneinfo_low_pages(*zoneinfo) * page_size;
            const std::int64_t pagecache = *active_file + *inactive_file;
            // Cache and slab each give up the smaller of half their size and low. With free 1000,
            // low 100, pagecache 600 and reclaimable 80 this is 900 + 500 + 40 = 1440.
            available = vm.free - low + (pagecache - std::min(pagecache / 2, low)) +
                        (*reclaimable - std::min(*reclaimable / 2, low));
        }
    }
    if (available < 0) available = 0;
    // An available figure above total is discarded in favour of free.
    if (available > vm.total) available = vm.free;
    vm.available = available;
    return vm;
}

VirtualMemory virtual_memory(const std::string& root) {
    const std::string path = under_root(root, "/proc/meminfo");
    auto meminfo = read_text_if(path);
    if (!meminfo) throw std::runtime_error("cannot read " + path);
    // Unlike meminfo, zoneinfo may be unreadable: the computation has a fallback for that.
    return compute_virtual_memory(*meminfo, read_text_if(under_root(root, "/proc/zoneinfo")),
                                  sysconf(_SC_PAGESIZE));
}

}  // namespace tolvane::platform
