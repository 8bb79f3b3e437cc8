#include "platform/json.h"

namespace tolvane::platform {

std::string answer_json(const nlohmann::json& value) {
    // nlohmann::json keeps object members in a std::map, so they come out
    // sorted; ensure_ascii gives the \u escapes.
    std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

}  // namespace tolvane::platform
