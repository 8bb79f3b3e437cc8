#pragma once
// Small text and file helpers shared by the /proc, /sys and /etc readers.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// Blanks as Python's str.strip() knows them: space, \t, \n, \r, \v, \f.
bool is_blank(char c);
std::string_view trim(std::string_view text);
std::string_view trim_right(std::string_view text);
std::string lower(std::string_view text);
bool ends_with(std::string_view text, std::string_view suffix);
bool starts_with(std::string_view text, std::string_view prefix);
// Non-empty and made of ASCII digits only.
bool all_digits(std::string_view text);

// Lines split at "\n", "\r\n" or "\r"; no empty line after a final break.
std::vector<std::string_view> split_lines(std::string_view text);
// Words between runs of blanks.
std::vector<std::string_view> split_words(std::string_view text);

// `relative` below `root` ("/" on a live host, a fixture tree in tests).
std::string join_root(const std::string& root, std::string_view relative);

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::string& path);

// Standard output of a program found on PATH, its error output discarded;
// nullopt when it is not installed, cannot start or exits with a non-zero
// status.
std::optional<std::string> program_output(const std::vector<std::string>& argv);

}  // namespace tolvane::platform
