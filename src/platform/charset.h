#pragma once
// Turning reply bodies into text by their charset, as HTTP clients do.
#include <string>
#include <string_view>

namespace tolvane::platform {

// The bytes of a reply body as UTF-8 text, decoded with the charset that the
// Content-Type value names.  Without a charset: ISO-8859-1 for a text/* type,
// UTF-8 for application/json, and otherwise UTF-8 when the bytes are valid
// UTF-8, ISO-8859-1 when they are not.  A charset nobody knows counts as
// UTF-8.  Bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// The charset parameter of a Content-Type value, lower-cased, quotes removed;
// empty when there is none.
std::string content_type_charset(std::string_view content_type);

// UTF-8 with every ill-formed sequence (its maximal valid prefix) replaced by
// one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tolvane::platform
