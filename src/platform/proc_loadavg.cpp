/*
 * Reads the three load averages from the first line of /proc/loadavg and throws unless all three
 * parse in full.
 */
#include "platform/proc_loadavg.h"

#include <charconv>
#include <stdexcept>

#include "platform/root_path.h"
#include "platform/text_fields.h"

namespace tolvane::platform {

std::array<double, 3> parse_loadavg(std::string_view text) {
    // Without a newline find gives npos, and substr then takes the whole text.
    auto fields = split_blanks(text.substr(0, text.find('\n')));
    std::array<double, 3> loads{};
    if (fields.size() < 3) throw std::runtime_error("cannot read the load averages");
    for (std::size_t i = 0; i < 3; ++i) {
        auto [ptr, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(),
                                         loads[i], std::chars_format::fixed);
        // from_chars stops at the first character it cannot use, so the end pointer must be
        // checked too: "0.5x" stops at the x, and "1e2" at the e because the fixed format takes no
        // exponent.
        if (ec != std::errc() || ptr != fields[i].data() + fields[i].size()) {
            throw std::runtime_error("cannot read the load averages");
        }
    }
    return loads;
}

std::array<double, 3> read_loadavg(const std::string& root) {
    return parse_loadavg(read_text(under_root(root, "/proc/loadavg")));
}

}  // namespace tolvane::platform
