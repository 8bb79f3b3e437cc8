#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <string>
#include <string_view>

namespace tolvane::platform {

// Decodes text into code points; false (out unspecified) on invalid input.
bool decode_utf8(std::string_view text, std::u32string& out);

bool is_valid_utf8(std::string_view text);

// Length of the well-formed UTF-8 sequence at bytes[i], or the negative
// length of its maximal ill-formed subpart (at least 1).
int utf8_sequence_length(std::string_view bytes, std::size_t i);

// Position of the first byte that starts no well-formed sequence; npos when
// the whole text is well-formed UTF-8.
std::size_t first_invalid_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

std::string to_utf8(std::u32string_view code_points);

}  // namespace tolvane::platform
