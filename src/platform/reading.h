#pragma once
// Text helpers of the CPU and distribution readers (Python-style blanks and
// line breaks, as those files and programs are read), and program output.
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

// Standard output of a program found on PATH, its error output discarded;
// nullopt when it is not installed, cannot start or exits with a non-zero
// status.
std::optional<std::string> program_output(const std::vector<std::string>& argv);

}  // namespace tolvane::platform
