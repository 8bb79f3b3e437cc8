// The config.ini dialect: whatever parses must write out as a file that
// parses again to the same configuration, and every value must read back
// (interpolation included) or fail with the dialect's own error.
#include "fuzz_support.h"
#include "platform/ini.h"

#include <cstdlib>
#include <vector>

namespace {

using tolvane::platform::IniConfig;
using tolvane::platform::IniError;

// Section and option names as the rewrite form lists them, told apart the
// way the reader tells them apart: "[name]" lines and "name = value" lines.
std::vector<std::pair<std::string, std::string>> names_in(const std::string& written) {
    std::vector<std::pair<std::string, std::string>> names;
    std::string section;
    std::size_t start = 0;
    while (start < written.size()) {
        std::size_t end = written.find('\n', start);
        if (end == std::string::npos) end = written.size();
        const std::string_view line(written.data() + start, end - start);
        start = end + 1;
        if (line.empty() || line.front() == '\t') continue;
        const std::size_t close = line.find(']');
        if (line.front() == '[' && close != std::string_view::npos && close > 1) {
            section = std::string(line.substr(1, close - 1));
            continue;
        }
        const std::size_t eq = line.find(" = ");
        if (eq != std::string_view::npos) names.emplace_back(section, std::string(line.substr(0, eq)));
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    IniConfig config;
    try {
        config = IniConfig::parse(tolvane::fuzz::text_of(data, size));
    } catch (const IniError&) {
        return 0;
    }
    const std::string written = config.write();
    const std::string rewritten = IniConfig::parse(written).write();
    if (rewritten != written) std::abort();

    for (const auto& [section, option] : names_in(written)) {
        if (section != "DEFAULT" && !config.has_option(section, option)) std::abort();
        try {
            (void)config.get(section, option);
        } catch (const IniError&) {
        }
    }
    return 0;
}
