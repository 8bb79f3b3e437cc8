#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <string>
#include <string_view>

namespace tolvane::platform {

// Decodes text into code points; false (out unspecified) on invalid input.
bool decode_utf8(std::string_view text, std::u32string& out);

bool is_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

std::string to_utf8(std::u32string_view code_points);

}  // namespace tolvane::platform
