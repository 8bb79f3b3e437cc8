#include "model/common.h"

#include "platform/charset.h"
#include "platform/text_forms.h"
#include "platform/utf8.h"
#include "platform/http_client.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <variant>
#include <vector>

namespace tolvane::model {
namespace {

void print_line(std::string text) {
    // One line, whatever the description held.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::cout << text << '\n' << std::flush;
}

// ---- request body -------------------------------------------------------

void append_u_escape(std::string& out, unsigned value) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += k_hex[(value >> shift) & 0xF];
}

void append_string(std::string& out, const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out += '"';
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        append_u_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (n - i < len || !platform::is_valid_utf8(text.substr(i, len))) {
            throw std::domain_error("cannot serialise a text that is not valid UTF-8");
        }
        unsigned cp = len == 2   ? (c & 0x1Fu)
                      : len == 3 ? (c & 0x0Fu)
                                 : (c & 0x07u);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out += '"';
}

// Nested values are walked with an explicit stack so a deep value cannot
// overflow the call stack.
struct Frame {
    const nlohmann::ordered_json* container;
    nlohmann::ordered_json::const_iterator next;
    bool first;
};

void append_value(std::string& out, const nlohmann::ordered_json& root) {
    using Json = nlohmann::ordered_json;
    std::vector<Frame> stack;
    auto emit = [&](const Json& v) {
        switch (v.type()) {
            case Json::value_t::object:
                out += '{';
                stack.push_back({&v, v.begin(), true});
                break;
            case Json::value_t::array:
                out += '[';
                stack.push_back({&v, v.begin(), true});
                break;
            case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::null: out += "null"; break;
            case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
            case Json::value_t::number_float: out += platform::real_text(v.get<double>()); break;
            default: throw std::domain_error("cannot serialise a binary or discarded value as JSON");
        }
    };
    emit(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.container->end()) {
            out += top.container->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        if (!top.first) out += ", ";
        top.first = false;
        auto it = top.next++;
        if (top.container->is_object()) {
            append_string(out, it.key());
            out += ": ";
        }
        emit(*it);  // may grow the stack: `top` is not used after this
    }
}

// ---- JSON syntax test ---------------------------------------------------

class JsonChecker {
public:
    explicit JsonChecker(std::string_view text) : s_(text) {}

    bool run() {
        // Containers are tracked on a heap stack, never by recursion, so any
        // depth is answered without exhausting the call stack.
        std::vector<char> open;
        skip_ws();
        for (;;) {
            char c = peek();
            if (c == '{' || c == '[') {
                ++i_;
                skip_ws();
                if (peek() == (c == '{' ? '}' : ']')) {
                    ++i_;
                } else {
                    open.push_back(c);
                    if (c == '{' && !member_key()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // A value is complete: close containers or go on to the next item.
            for (;;) {
                skip_ws();
                if (open.empty()) return i_ == s_.size();
                const char top = open.back();
                const char next = peek();
                if (next == ',') {
                    ++i_;
                    skip_ws();
                    if (top == '{' && !member_key()) return false;
                    break;
                }
                if (next == (top == '{' ? '}' : ']')) {
                    ++i_;
                    open.pop_back();
                    continue;
                }
                return false;
            }
        }
    }

private:
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at_end() const { return i_ >= s_.size(); }

    void skip_ws() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool member_key() {
        if (peek() != '"' || !string()) return false;
        skip_ws();
        if (peek() != ':') return false;
        ++i_;
        skip_ws();
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    static bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    bool string() {
        ++i_;  // opening quote
        while (!at_end()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++i_;
                if (at_end()) return false;
                const char e = s_[i_];
                if (e == 'u') {
                    if (s_.size() - i_ < 5) return false;
                    for (std::size_t k = 1; k <= 4; ++k) {
                        if (!is_hex(s_[i_ + k])) return false;
                    }
                    i_ += 5;
                } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                    ++i_;
                } else {
                    return false;
                }
                continue;
            }
            if (c >= 0x80) {
                // Take one whole UTF-8 sequence.
                std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                if (s_.size() - i_ < len || !platform::is_valid_utf8(s_.substr(i_, len))) return false;
                i_ += len;
                continue;
            }
            ++i_;
        }
        return false;
    }

    bool number() {
        if (peek() == '-') ++i_;
        if (peek() == '0') {
            ++i_;
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++i_;
        } else {
            return false;
        }
        if (peek() == '.') {
            ++i_;
            if (!is_digit(peek())) return false;
            while (is_digit(peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (!is_digit(peek())) return false;
            while (is_digit(peek())) ++i_;
        }
        return true;
    }

    bool scalar() {
        switch (peek()) {
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case 'N': return literal("NaN");
            case 'I': return literal("Infinity");
            case '-':
                if (literal("-Infinity")) return true;
                return number();
            default: return number();
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::string request_body(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

bool is_json(std::string_view text) {
    if (JsonChecker(text).run()) return true;
    print_line("json error");
    return false;
}

nlohmann::ordered_json build_data(const nlohmann::ordered_json& mycode,
                                  const nlohmann::ordered_json& mydata) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["code"] = mycode;
    data["message"] = mydata;
    return data;
}

std::string get_md5(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += k_hex[digest[i] >> 4];
        out += k_hex[digest[i] & 0xF];
    }
    return out;
}

std::string http_request(const std::string& url, const nlohmann::ordered_json& param) {
    try {
        platform::HttpCall call;
        call.method = "POST";
        call.url = url;
        call.headers = {{"Content-Type", "application/json"}, {"User-Agent", k_gateway_user_agent}};
        call.body = request_body(param);
        call.connect_timeout_ms = k_gateway_connect_timeout_ms;
        call.stall_timeout_ms = k_gateway_stall_timeout_ms;
        call.total_timeout_ms = k_gateway_hop_timeout_ms;

        auto result = platform::perform(call);
        if (const auto* failure = std::get_if<platform::HttpFailure>(&result)) {
            if (failure->kind == platform::HttpFailureKind::CannotConnect) return k_reply_network_down;
            print_line(failure->description);
            return k_reply_exception;
        }
        const auto& reply = std::get<platform::HttpReply>(result);
        if (reply.status != 200) {
            print_line("ERROR: server service error");
            return k_reply_not_ok;
        }
        return platform::decode_body_text(reply.body, reply.content_type);
    } catch (const std::exception& e) {
        print_line(e.what());
        return k_reply_exception;
    }
}

}  // namespace tolvane::model
