/*
 * Takes two separate things from /proc/stat: the summed CPU counters on its first line and the
 * boot time on its btime line. Each read function loads the file anew and hands the text to its
 * parser, so the two results come from separate reads.
 */
#include "platform/proc_stat.h"

#include <optional>
#include <stdexcept>

#include "platform/root_path.h"
#include "platform/text_fields.h"

namespace tolvane::platform {

CpuTicks parse_cpu_ticks(std::string_view stat_text) {
    std::string_view first = stat_text.substr(0, stat_text.find('\n'));
    auto fields = split_blanks(first);
    // The match is exact, so a per-processor line such as "cpu0 ..." is refused.
    if (fields.empty() || fields[0] != "cpu") {
        throw std::runtime_error("/proc/stat: first line is not the cpu line");
    }
    CpuTicks ticks;
    // The loop starts after the "cpu" label and stops at ten numbers, so an eleventh field is not
    // even parsed and cannot cause an error.
    for (std::size_t i = 1; i < fields.size() && ticks.fields.size() < 10; ++i) {
        std::uint64_t value = 0;
        if (!parse_number(fields[i], value)) {
            throw std::runtime_error("/proc/stat: malformed cpu line: " + std::string(first));
        }
        ticks.fields.push_back(value);
    }
    if (ticks.fields.size() < 7) {
        throw std::runtime_error("/proc/stat: cpu line has fewer than 7 numbers");
    }
    return ticks;
}

CpuTicks read_cpu_ticks(const std::string& root) {
    return parse_cpu_ticks(read_text(under_root(root, "/proc/stat")));
}

std::int64_t parse_boot_time(std::string_view stat_text) {
    std::optional<std::int64_t> found;
    for_each_line(stat_text, [&](std::string_view line) {
        auto fields = split_blanks(line);
        // The first btime line with a readable number wins. One whose number cannot be parsed
        // leaves found empty, so a later line may still supply it.
        if (found || fields.size() < 2 || fields[0] != "btime") return;
        std::int64_t value = 0;
        if (parse_number(fields[1], value)) found = value;
    });
    if (!found) throw std::runtime_error("/proc/stat: no btime line");
    return *found;
}

std::int64_t read_boot_time(const std::string& root) {
    return parse_boot_time(read_text(under_root(root, "/proc/stat")));
}

}  // namespace tolvane::platform
