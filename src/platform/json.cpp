#include "platform/json.h"

#include <cmath>

namespace tolvane::platform {

std::string answer_json(const nlohmann::json& value) {
    // nlohmann::json keeps object members in a std::map, so they come out
    // sorted; ensure_ascii gives the \u escapes.
    std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    text += '\n';
    return text;
}

void append_answer_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The routine nlohmann's serializer writes every finite double with.
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

std::string answer_string(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace tolvane::platform
