/*
 * Writes doubles and shell words as text that reads back unchanged.
 */
#include "platform/text_forms.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace tolvane::platform {

std::string real_text(double value) {
    if (!std::isfinite(value)) throw std::domain_error("cannot write a number that is not finite");
    char buffer[64];
    // Only the shortest digits and the exponent are taken from this form; the layout is built by
    // hand below. 1234.5 comes out as "1.2345e+03", giving digits "12345", point 4 and the result
    // "1234.5".
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) throw std::runtime_error("cannot format number");
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // The exponent text carries a sign, as in "+03", which atoi accepts.
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    // 0.0001 has point -3 and becomes "0." + "000" + "1"; 1e-05 has point -4 and keeps its
    // exponent. At the other end 1e15 has point 16 and is written out, while 1e16 has 17.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= count) {
            out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
                   digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    out += digits.front();
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    const int shown = point - 1;
    out += shown < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(shown < 0 ? -shown : shown);
    if (magnitude.size() < 2) out += '0';
    out += magnitude;
    return out;
}

std::string shell_quote(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the word is closed, a quote added as
            // \' and the word reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

}  // namespace tolvane::platform
