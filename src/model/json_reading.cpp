/*
 * Decodes one JSON text in a single walk with a shared index. JsonReader::run drives it with two
 * nested loops: the outer one reads a value into the current slot, the inner one closes finished
 * containers or asks next_slot for the place of the next item. The scalar readers advance the same
 * index and answer false at the first mismatch, upon which run drops everything built so far and
 * returns nullopt. A reader serves one run, since its index is not reset.
 */
#include "model/json_reading.h"

#include "platform/utf8.h"

#include <locale.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace tolvane::model {
namespace {

using Json = nlohmann::json;

// A number as the C locale reads it, whatever the process's locale: beyond a
// double it becomes an infinity, below the smallest one zero.
double read_double(std::string_view literal) {
    // Created on first use and kept for the life of the process. Plain strtod would follow the
    // process's locale and, under one with a decimal comma, read 1.5 as 1.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // strtod_l needs a terminating zero, which a slice of the input does not have.
    const std::string text(literal);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// An integer that fits 64 bits stays exact, signed after a minus and unsigned otherwise; a larger
// one falls through to a double. 18446744073709551615 is the largest kept exactly, and the next
// integer becomes about 1.8e19. The literal must not be empty, because its first character is read
// unchecked.
Json number_value(std::string_view literal, bool integer) {
    if (integer) {
        const char* end = literal.data() + literal.size();
        if (literal.front() == '-') {
            std::int64_t value = 0;
            if (std::from_chars(literal.data(), end, value).ec == std::errc()) return value;
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(literal.data(), end, value).ec == std::errc()) return value;
        }
    }
    return read_double(literal);
}

// Keeps a view of the text, not a copy, so the text must outlive the reader.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    std::optional<Json> run() {
        Json root;
        // The open containers, innermost last.  Each lives inside the one
        // before it, which grows only while it is the innermost, so these
        // pointers stay valid.
        std::vector<Json*> open;
        Json* slot = &root;  // where the next value goes
        skip_ws();
        // For [[1],2] the root is opened and slot is its element 0; that is opened too and its own
        // element 0 takes the 1. The first ] pops the inner array, the comma moves slot to the
        // root's element 1 for the 2, and the last ] empties the stack, which ends the walk.
        for (;;) {
            const char c = peek();
            if (c == '{' || c == '[') {
                ++i_;
                *slot = c == '{' ? Json::object() : Json::array();
                skip_ws();
                // An empty container is complete at once and is never put on the stack. Only here
                // may a closing bracket follow without an item.
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++i_;
                } else {
                    open.push_back(slot);
                    slot = next_slot(*slot);
                    if (slot == nullptr) return std::nullopt;
                    continue;
                }
            } else if (!scalar(*slot)) {
                return std::nullopt;
            }
            // A value is complete: close containers or go on to the next item.
            for (;;) {
                skip_ws();
                if (open.empty()) {
                    // Only blanks may follow the outermost value, so "1 2" fails here.
                    if (i_ != s_.size()) return std::nullopt;
                    return root;
                }
                Json& top = *open.back();
                const char next = peek();
                if (next == ',') {
                    ++i_;
                    skip_ws();
                    // A comma demands another item, which rules out trailing commas: in [1,] no
                    // value starts with ], and in {"a":1,} next_slot finds no quote.
                    slot = next_slot(top);
                    if (slot == nullptr) return std::nullopt;
                    break;
                }
                // The bracket must suit the innermost container, so [1} is refused. Once popped,
                // the container counts as a finished item of its parent, hence another round of
                // this loop.
                if (next == (top.is_object() ? '}' : ']')) {
                    ++i_;
                    open.pop_back();
                    continue;
                }
                return std::nullopt;
            }
        }
    }

private:
    // The zero given at the end of the text looks like a real zero byte, but no token starts with
    // either, so callers can compare without testing for the end first.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }

    void skip_ws() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // The index moves only on a full match, which lets scalar try -Infinity and then read a number
    // from the same minus sign. What follows the word is left to run, which refuses the x of
    // "nullx".
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // The place of the container's next item: a new array element, or the
    // member named by the key read here (null when there is none).
    Json* next_slot(Json& container) {
        if (container.is_array()) {
            container.push_back(nullptr);
            return &container.back();
        }
        std::string key;
        // The quote is tested here because string() skips its first character without looking at
        // it.
        if (peek() != '"' || !string(key)) return nullptr;
        skip_ws();
        if (peek() != ':') return nullptr;
        ++i_;
        skip_ws();
        Json& member = container[key];
        member = nullptr;  // a repeated key starts afresh
        return &member;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // The digits are checked beforehand because from_chars would stop quietly at the first bad one
    // and accept "00g1" as 0. The index moves only when all four are good.
    bool hex4(unsigned& value) {
        if (s_.size() - i_ < 4) return false;
        const char* begin = s_.data() + i_;
        for (std::size_t k = 0; k < 4; ++k) {
            const char h = begin[k];
            if (!is_digit(h) && !(h >= 'a' && h <= 'f') && !(h >= 'A' && h <= 'F')) return false;
        }
        std::from_chars(begin, begin + 4, value, 16);
        i_ += 4;
        return true;
    }

    // After "\u": one code unit, or a surrogate pair taken as one character.
    bool u_escape(std::string& out) {
        unsigned unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const std::size_t before = i_;
            i_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                platform::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            i_ = before;  // the next escape is read on its own
        }
        platform::append_utf8(out, unit);
        return true;
    }

    bool string(std::string& out) {
        ++i_;  // opening quote
        while (!at_end()) {
            // Taken as unsigned, since bytes from 0x80 up would be negative in a signed char and
            // fall under the control character test below.
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++i_;
                if (at_end()) return false;
                const char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u':
                        if (!u_escape(out)) return false;
                        break;
                    default: return false;
                }
                continue;
            }
            if (c >= 0x80) {
                // Take one whole UTF-8 sequence.
                const int len = platform::utf8_sequence_length(s_, i_);
                if (len < 0) return false;
                out.append(s_.substr(i_, static_cast<std::size_t>(len)));
                i_ += static_cast<std::size_t>(len);
                continue;
            }
            out += static_cast<char>(c);
            ++i_;
        }
        return false;
    }

    bool number(Json& slot) {
        const std::size_t begin = i_;
        if (peek() == '-') ++i_;
        // A leading zero stands alone: 012 is read as 0, and run then refuses the 12 left behind.
        if (peek() == '0') {
            ++i_;
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++i_;
        } else {
            return false;
        }
        // Cleared by a fraction or an exponent, so 1.0 and 1e2 become doubles although their
        // values are whole.
        bool integer = true;
        if (peek() == '.') {
            integer = false;
            ++i_;
            if (!is_digit(peek())) return false;
            while (is_digit(peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!is_digit(peek())) return false;
            while (is_digit(peek())) ++i_;
        }
        slot = number_value(s_.substr(begin, i_ - begin), integer);
        return true;
    }

    bool scalar(Json& slot) {
        constexpr double k_infinity = std::numeric_limits<double>::infinity();
        switch (peek()) {
            case '"': {
                std::string text;
                if (!string(text)) return false;
                slot = std::move(text);
                return true;
            }
            // The slot is set before the word is confirmed; this does no harm, because a false
            // answer makes run discard the whole tree.
            case 't': slot = true; return literal("true");
            case 'f': slot = false; return literal("false");
            case 'n': slot = nullptr; return literal("null");
            case 'N': slot = std::numeric_limits<double>::quiet_NaN(); return literal("NaN");
            case 'I': slot = k_infinity; return literal("Infinity");
            case '-':
                if (literal("-Infinity")) {
                    slot = -k_infinity;
                    return true;
                }
                return number(slot);
            default: return number(slot);
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<nlohmann::json> read_json(std::string_view text) { return JsonReader(text).run(); }

}  // namespace tolvane::model
