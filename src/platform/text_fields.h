#pragma once
// Line and field splitting for the kernel's text files.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// Fields separated by runs of blanks or tabs.
std::vector<std::string_view> split_blanks(std::string_view line);

// Calls f(line) for every line, without its line feed; a final line feed
// gives no empty last line.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        f(text.substr(start, end - start));
        start = end + 1;
    }
}

// text without leading and trailing blanks, tabs, CR and LF.
std::string_view trim_blanks(std::string_view text);

// A whole field as a decimal number; false for anything else (sign, blanks,
// overflow).
template <typename T>
bool parse_number(std::string_view text, T& value) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace tolvane::platform
