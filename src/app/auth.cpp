#include "app/auth.h"

#include "model/common.h"
#include "platform/log.h"
#include "platform/quoting_error.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvane::app {
namespace {

constexpr long long k_window_seconds = 300;
// Ten digits give the seconds for centuries to come.  A longer time, such
// as one padded with tens of KiB of zeros, is refused as a wrong token is,
// before the token is computed: the hash would take its whole length.
constexpr std::size_t k_longest_signed_time = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The header may be tens of KiB long: one pass without early exit, which
// the compiler turns into vector code.
bool all_digits(std::string_view text) {
    unsigned char other = 0;
    for (char c : text) other |= static_cast<unsigned char>(static_cast<unsigned char>(c - '0') > 9);
    return other == 0;
}

// Eight at a time, for a value padded with tens of KiB of zeros.
std::size_t leading_zeros(std::string_view text) {
    constexpr std::uint64_t k_eight_zeros = 0x3030303030303030;
    std::size_t at = 0;
    for (std::uint64_t word = 0; at + 8 <= text.size(); at += 8) {
        std::memcpy(&word, text.data() + at, 8);
        if (word != k_eight_zeros) break;
    }
    while (at < text.size() && text[at] == '0') ++at;
    return at;
}

// Reads a base-10 integer with optional sign and surrounding white space.
// Integers of any length are accepted; one too long for 64 bits is reported as
// nullopt, which the caller treats as far outside the window.
std::optional<long long> parse_time_header(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    std::string_view digits = text.substr(begin, end - begin);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !all_digits(digits)) {
        // The header may be tens of KiB: the error keeps only what a record
        // prints of it.
        throw platform::QuotingError("invalid literal for int() with base 10: '", text, "'");
    }
    digits.remove_prefix(leading_zeros(digits.substr(0, digits.size() - 1)));
    if (digits.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return negative ? -value : value;
}

Response unauthorized() { return json_response({{"code", 0}, {"error", "Unauthorized"}}, 401); }

}  // namespace

std::string expected_token(const Identity& id, std::string_view time_text, std::string_view path) {
    std::string input;
    input.reserve(id.uuid.size() + id.secret_key.size() + time_text.size() + path.size());
    input += id.uuid;
    input += id.secret_key;
    input += time_text;
    for (char c : path) {
        if (c != '/') input += c;
    }
    return model::get_md5(input);
}

bool requires_token(const Request& request) { return request.path != "/favicon.ico"; }

std::optional<Response> auth_check(const Request& request, const Identity& id, double now) {
    if (!requires_token(request)) return std::nullopt;

    std::optional<std::string> auth_time = request.header("QZ-AUTH-TIME");
    long long timestamp = static_cast<long long>(std::trunc(now));
    std::optional<long long> sent = auth_time ? parse_time_header(*auth_time) : std::optional<long long>(0);
    if (!sent) return unauthorized();
    // Both sides are far below 2^62, so the difference cannot overflow.
    long long diff = timestamp - *sent;
    if (diff > k_window_seconds || diff < -k_window_seconds) return unauthorized();

    bool matches = false;
    if (auth_time->size() <= k_longest_signed_time) {
        std::string md5_str = expected_token(id, *auth_time, request.path);
        std::optional<std::string> token = request.header("QZ-AUTH-TOKEN");
        matches = token && token->size() == md5_str.size() &&
                  CRYPTO_memcmp(token->data(), md5_str.data(), md5_str.size()) == 0;
    }
    if (!matches) {
        // Both come from the client: cut and escaped, they can neither forge
        // lines nor make long ones.
        platform::print_line(platform::escape_controls(request.path));
        platform::print_line(platform::escape_controls(*auth_time));
        return unauthorized();
    }
    return std::nullopt;
}

}  // namespace tolvane::app
