#pragma once
// The JSON forms the agent writes.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tolvane::platform {

// The agent's answer form: compact (no blanks after "," and ":"), keys sorted
// at every level, every character outside ASCII written as a \u escape,
// floats in shortest round-trip form, one line feed at the end.
std::string answer_json(const nlohmann::json& value);

// Pieces of the answer form for an answer written directly, where building a
// JSON tree would cost more than the answer itself: a float as answer_json
// writes it (null when not finite), and a text as a JSON string.
void append_answer_float(std::string& out, double value);
std::string answer_string(std::string_view text);

}  // namespace tolvane::platform
