#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tolvane::platform {
namespace {

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

// Writes the decimal exponent as nlohmann's serializer does: a sign always,
// at least two digits.
void append_exponent(std::string& out, int exponent) {
    out += exponent < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude < 10) out += '0';
    char digits[8];
    char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    out.append(digits, end);
}

// Lays out the significant digits of a positive value (value = 0.digits ×
// 10^point) the way nlohmann's serializer does, so that only the digits
// differ from its form: plain with ".0" up to 15 integer digits, plain with up
// to three zeros after the point, otherwise d.ddde±XX.
void append_laid_out(std::string& out, std::string_view digits, int point) {
    constexpr int min_point = -3;  // 0.000ddd
    constexpr int max_point = 15;  // std::numeric_limits<double>::digits10
    const int count = static_cast<int>(digits.size());
    if (count <= point && point <= max_point) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else if (0 < point && point <= max_point) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (min_point <= point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        append_exponent(out, point - 1);
    }
}

void append_value(std::string& out, Serializer& serializer, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            // Object members live in a std::map, so they come out sorted.
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                serializer.dump(nlohmann::json(key), false, true, 0);
                out += ':';
                append_value(out, serializer, member);
            }
            out += '}';
            break;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                append_value(out, serializer, element);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::number_float:
            append_answer_float(out, value.get<double>());
            break;
        default:
            // Texts (with \u escapes outside ASCII), integers, booleans, null.
            serializer.dump(value, false, true, 0);
            break;
    }
}

}  // namespace

std::string answer_json(const nlohmann::json& value) {
    std::string text;
    Serializer serializer(nlohmann::detail::output_adapter<char>(text), ' ',
                          nlohmann::json::error_handler_t::replace);
    append_value(text, serializer, value);
    text += '\n';
    return text;
}

void append_answer_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    // std::to_chars gives the shortest text that reads back to the same
    // value, and of those the closest; nlohmann's own routine is sometimes
    // one digit longer or not the closest.  Scientific form: d[.ddd]e±XX.
    char buffer[64];
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    char* e = static_cast<char*>(std::memchr(buffer, 'e', static_cast<std::size_t>(end - buffer)));
    std::string digits(buffer, 1);
    if (e > buffer + 1) digits.append(buffer + 2, e);  // skip the point
    // The exponent: a sign, then digits (to_chars writes no terminating NUL).
    int exponent = 0;
    std::from_chars(e + 2, end, exponent);
    if (e[1] == '-') exponent = -exponent;
    append_laid_out(out, digits, exponent + 1);
}

std::string answer_string(std::string_view text) {
    std::string out;
    Serializer serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                          nlohmann::json::error_handler_t::replace);
    serializer.dump(nlohmann::json(text), false, true, 0);
    return out;
}

}  // namespace tolvane::platform
