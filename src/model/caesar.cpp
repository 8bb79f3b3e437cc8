#include "model/caesar.h"

#include <stdexcept>

namespace tolvane::model {
namespace {

constexpr int k_size = static_cast<int>(alphabet.size());
static_assert(k_size == 68);

int floor_mod(long long value) {
    const long long r = value % k_size;
    return static_cast<int>(r < 0 ? r + k_size : r);
}

// Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so never one of
// the ASCII characters of the alphabet: shifting byte by byte is the same as
// shifting code point by code point, and everything else stays as it was.
std::string shift_text(std::string_view text, CaesarKey key, bool forward) {
    std::string out(text);
    for (char& c : out) {
        const std::size_t index = alphabet.find(c);
        if (index == std::string_view::npos) continue;
        if (!key.is_integer()) {
            throw std::invalid_argument("shift key is not an integer");
        }
        const int step = forward ? key.shift() : k_size - key.shift();
        c = alphabet[static_cast<std::size_t>(floor_mod(static_cast<long long>(index) + step))];
    }
    return out;
}

}  // namespace

CaesarKey::CaesarKey(long long key) : shift_(floor_mod(key)) {}

CaesarKey CaesarKey::from_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) throw std::invalid_argument("shift key is not a decimal integer");
    int remainder = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw std::invalid_argument("shift key is not a decimal integer");
        remainder = (remainder * 10 + (c - '0')) % k_size;
    }
    return CaesarKey(negative ? (k_size - remainder) % k_size : remainder, true);
}

CaesarKey CaesarKey::not_an_integer() { return CaesarKey(-1, true); }

std::string caesar_encrypt(std::string_view text, CaesarKey key) { return shift_text(text, key, true); }

std::string caesar_decrypt(std::string_view text, CaesarKey key) { return shift_text(text, key, false); }

}  // namespace tolvane::model
