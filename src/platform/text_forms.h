#pragma once
// Small text forms shared by several parts of the agent.
#include <string>

namespace tolvane::platform {

// The shortest text that reads back as the same double, laid out as "1.0",
// "0.0001", "1e-05", "1e+16": an exponent only below 1e-4 or from 1e16 on,
// ".0" on whole numbers.  Throws std::domain_error for NaN and infinities.
std::string real_text(double value);

// One single-quoted shell word whatever the value holds: blanks, quotes, "$",
// ";" or backquotes stay part of the value and never become shell syntax.
std::string shell_quote(const std::string& value);

}  // namespace tolvane::platform
