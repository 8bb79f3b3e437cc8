/*
 * Writes JSON request bodies, posts them to the gateway and reads JSON texts, with an MD5 helper
 * and a code/message builder beside them. http_request serialises its parameters through
 * request_body, passes the call to platform::perform and returns the reply as text. Transport
 * failures, other statuses and standard exceptions from these steps become fixed reply texts, so
 * callers judge the returned text and not an exception. json_value can then test and decode such a
 * text in one pass.
 */
#include "model/common.h"

#include "model/json_reading.h"

#include "platform/charset.h"
#include "platform/log.h"
#include "platform/text_forms.h"
#include "platform/utf8.h"
#include "platform/http_client.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <variant>
#include <vector>

namespace tolvane::model {
namespace {

// A failure description may quote the gateway's reply or its headers: it is
// escaped so that it stays one line and sends no control sequence.
void print_line(std::string_view text) { platform::print_line(platform::escape_controls(text)); }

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
        // The length comes from the lead byte alone. A stray continuation byte such as 0x80 is
        // taken as a two-byte lead and then refused by the validity check, as is a sequence cut
        // off at the end.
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
    // Points into the value being written and does not own it, so that value must stay alive and
    // unchanged during the walk.
    const nlohmann::ordered_json* container;
    nlohmann::ordered_json::const_iterator next;
    bool first;
};

void append_value(std::string& out, const nlohmann::ordered_json& root) {
    using Json = nlohmann::ordered_json;
    std::vector<Frame> stack;
    // Writes a scalar completely, but for a container only the opening bracket; the loop below
    // writes its members and the closing one.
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
        // An empty container arrives here on its first turn and closes at once, as "{}" or "[]".
        if (top.next == top.container->end()) {
            out += top.container->is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        // Separators carry a space, so an object a holding 1 and 2 is written {"a": [1, 2]}.
        if (!top.first) out += ", ";
        top.first = false;
        // Steps the frame forward before emit, which may move the stack's storage; the copied
        // iterator stays usable because it refers to the JSON value.
        auto it = top.next++;
        if (top.container->is_object()) {
            append_string(out, it.key());
            out += ": ";
        }
        emit(*it);  // may grow the stack: `top` is not used after this
    }
}

}  // namespace

std::string request_body(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::optional<nlohmann::json> json_value(std::string_view text) {
    std::optional<nlohmann::json> value = read_json(text);
    if (!value) print_line("json error");
    return value;
}

// A failed test also prints "json error", as it goes through json_value. When the value is needed
// afterwards, calling json_value directly avoids a second parse.
bool is_json(std::string_view text) { return json_value(text).has_value(); }

nlohmann::ordered_json build_data(const nlohmann::ordered_json& mycode,
                                  const nlohmann::ordered_json& mydata) {
    // The ordered type keeps "code" ahead of "message" when written out.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["code"] = mycode;
    data["message"] = mydata;
    return data;
}

std::string get_md5(std::string_view bytes) {
    // Every request is checked with an MD5: the algorithm is looked up once
    // (EVP_md5() fetches it again on every call) and each thread keeps its
    // context, so a digest allocates nothing.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // Made at a thread's first digest and freed when that thread ends.
    struct Context {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Context context;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The null tests must come first. Initialising on every call resets the reused context, so
    // nothing of an earlier digest, even a failed one, gets into this one.
    if (md5 == nullptr || context.ctx == nullptr || EVP_DigestInit_ex2(context.ctx, md5, nullptr) != 1 ||
        EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.ctx, digest, &size) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High half first, so 0x0A becomes "0a" and the 16-byte digest gives 32 characters.
        out += k_hex[digest[i] >> 4];
        out += k_hex[digest[i] & 0xF];
    }
    return out;
}

std::string http_request(const std::string& url, const nlohmann::ordered_json& param) {
    // The body is built inside the try block, so parameters that cannot be serialised also end as
    // a reply text.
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
            // A failed connection has its own reply text and prints nothing; the other failures
            // print their description.
            if (failure->kind == platform::HttpFailureKind::CannotConnect) return k_reply_network_down;
            print_line(failure->description);
            return k_reply_exception;
        }
        const auto& reply = std::get<platform::HttpReply>(result);
        // Only 200 counts as success: a 201 or 204 also gives k_reply_not_ok, and its body is
        // dropped.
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
