/*
 * Extracts the received and sent byte counts of each interface from /proc/net/dev. A single
 * malformed line throws and discards the interfaces already gathered.
 */
#include "platform/proc_net_dev.h"

#include <stdexcept>

#include "platform/root_path.h"
#include "platform/text_fields.h"

namespace tolvane::platform {

std::vector<InterfaceBytes> parse_net_dev(std::string_view text) {
    std::vector<InterfaceBytes> interfaces;
    int line_no = 0;
    for_each_line(text, [&](std::string_view line) {
        if (++line_no <= 2) return;
        // Every call throws, and the code after each check relies on that: it goes on to use the
        // colon position and the values as valid.
        auto fail = [&] {
            throw std::runtime_error("/proc/net/dev: malformed line: " + std::string(line));
        };
        // The name may itself hold a colon (alias interfaces), so split at the last one.
        std::size_t colon = line.rfind(':');
        if (colon == std::string_view::npos) fail();
        // Splitting after the colon also handles a first number written right against it, as in
        // "eth0:123".
        auto numbers = split_blanks(line.substr(colon + 1));
        if (numbers.size() != 16) fail();
        InterfaceBytes entry;
        entry.name = std::string(trim_blanks(line.substr(0, colon)));
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            // All 16 numbers are parsed although two are kept, so garbage in an unused column is
            // still reported. Index 0 is received bytes and index 8 is sent bytes.
            if (!parse_number(numbers[i], value)) fail();
            if (i == 0) entry.rx_bytes = value;
            if (i == 8) entry.tx_bytes = value;
        }
        interfaces.push_back(std::move(entry));
    });
    return interfaces;
}

std::vector<InterfaceBytes> read_net_dev(const std::string& root) {
    return parse_net_dev(read_text(under_root(root, "/proc/net/dev")));
}

}  // namespace tolvane::platform
