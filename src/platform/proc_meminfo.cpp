/*
 * Builds a lookup table from /proc/meminfo, dropping the unit and skipping lines it cannot use
 * instead of throwing.
 */
#include "platform/proc_meminfo.h"

#include "platform/root_path.h"
#include "platform/text_fields.h"

namespace tolvane::platform {

std::map<std::string, std::uint64_t, std::less<>> parse_meminfo(std::string_view text) {
    std::map<std::string, std::uint64_t, std::less<>> table;
    for_each_line(text, [&](std::string_view line) {
        std::size_t colon = line.find(':');
        // A missing colon or an empty name skips only this line; the return leaves the lambda, not
        // parse_meminfo.
        if (colon == std::string_view::npos || colon == 0) return;
        auto fields = split_blanks(line.substr(colon + 1));
        std::uint64_t value = 0;
        if (fields.empty() || !parse_number(fields[0], value)) return;
        // emplace does not overwrite, so the first figure stands if a name is repeated.
        table.emplace(std::string(line.substr(0, colon)), value);
    });
    return table;
}

std::map<std::string, std::uint64_t, std::less<>> read_meminfo(const std::string& root) {
    return parse_meminfo(read_text(under_root(root, "/proc/meminfo")));
}

}  // namespace tolvane::platform
