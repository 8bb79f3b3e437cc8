#pragma once
// The JSON forms the agent writes.
#include <nlohmann/json.hpp>

#include <string>

namespace tolvane::platform {

// The agent's answer form: compact (no blanks after "," and ":"), keys sorted
// at every level, every character outside ASCII written as a \u escape,
// floats in shortest round-trip form, one line feed at the end.
std::string answer_json(const nlohmann::json& value);

}  // namespace tolvane::platform
