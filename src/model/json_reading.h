#pragma once
// JSON as the agent reads its gateway's replies: the test of is_json and the
// decoding of what it accepts are one reader, so a reply that passes the
// test can always be decoded.
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tolvane::model {

// The one JSON value (RFC 8259) that text holds, with optional blanks (space,
// tab, line feed, carriage return) around it; nullopt for anything else, a
// byte-order mark or text after the value included.  Beyond the RFC:
// - NaN, Infinity and -Infinity are numbers (not-a-number and the
//   infinities), and so is a number too large for a double (an infinity);
// - a \u escape of a lone surrogate is kept, in the three-byte form that is
//   not valid UTF-8, so the text can be compared but never stored as text;
// - a key given twice keeps its last value.
// Nesting is tracked on the heap: any depth is read without recursion.
std::optional<nlohmann::json> read_json(std::string_view text);

}  // namespace tolvane::model
