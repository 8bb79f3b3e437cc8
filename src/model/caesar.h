#pragma once
// The agent's own shift cipher over a fixed 68-character alphabet.  Each
// character of the text found in the alphabet moves `key` places along it,
// wrapping around; every other character is copied unchanged.
#include <string>
#include <string_view>

namespace tolvane::model {

// 26 lower-case letters, 26 upper-case letters, 10 digits and "!-.@_~", in
// an order of the agent's own.  None of them is special to the config file.
inline constexpr std::string_view alphabet =
    "yiDlrW4wC1YRG@c~eXt9oUKvSgVLPE3uqO_TNkxIdZmA7zHFBJp-bsjf2.!a5Mn8hQ06";

// A shift.  Only its floor remainder modulo the alphabet length matters, so
// it is reduced once when made: any integer, also one far beyond 64 bits
// given as decimal text.
class CaesarKey {
public:
    CaesarKey(long long key);  // NOLINT: any integer is a key

    // Optional sign, then ASCII digits only; throws std::invalid_argument
    // otherwise.
    static CaesarKey from_decimal(std::string_view text);
    // A key that is not an integer (such as 2.5): using it on a character of
    // the alphabet throws std::invalid_argument; other characters pass.
    static CaesarKey not_an_integer();

    bool is_integer() const { return shift_ >= 0; }
    // The floor remainder, 0 to 67.
    int shift() const { return shift_; }

private:
    explicit CaesarKey(int shift, bool) : shift_(shift) {}
    int shift_;  // -1: not an integer
};

// The text shifted forward by key.  Works per Unicode code point of UTF-8
// text; the result has as many code points as text.
std::string caesar_encrypt(std::string_view text, CaesarKey key);
// The inverse shift.
std::string caesar_decrypt(std::string_view text, CaesarKey key);

}  // namespace tolvane::model
