#pragma once
// Percent-decoding of request paths and query strings.
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform {

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
// With plus_as_space, "+" becomes a blank (query strings).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The first value of `key` in a query string "a=1&b=2", decoded.  A key
// without "=" has the empty value.
std::optional<std::string> first_query_value(std::string_view query, std::string_view key);

}  // namespace tolvane::platform
