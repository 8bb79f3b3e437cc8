/*
 * Pins down a Caesar cipher that rotates characters within a fixed 68-character alphabet and
 * passes other bytes through. Literal texts fix the order of the alphabet first; the later tests
 * then build their expectations from the alphabet itself. Keys arrive as machine integers or as
 * decimal strings of any length, and both must reduce to the same shift from 0 to 67.
 */
#include "model/caesar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <stdexcept>

namespace {

using tolvane::model::alphabet;
using tolvane::model::caesar_decrypt;
using tolvane::model::caesar_encrypt;
using tolvane::model::CaesarKey;

TEST(CaesarAlphabet, SixtyEightDistinctPrintableCharacters) {
    ASSERT_EQ(alphabet.size(), 68u);
    // A set drops duplicates; a character listed twice would have two positions and could not be
    // decrypted unambiguously.
    const std::set<char> chars(alphabet.begin(), alphabet.end());
    EXPECT_EQ(chars.size(), 68u);
    int lower = 0, upper = 0, digit = 0, punct = 0;
    // Blanks, control characters and bytes outside ASCII fall through uncounted, so one of them in
    // the alphabet would leave a class short.
    for (char c : alphabet) {
        if (c >= 'a' && c <= 'z') ++lower;
        else if (c >= 'A' && c <= 'Z') ++upper;
        else if (c >= '0' && c <= '9') ++digit;
        else if (c > ' ' && c < 0x7f) ++punct;
    }
    EXPECT_EQ(lower, 26);
    EXPECT_EQ(upper, 26);
    EXPECT_EQ(digit, 10);
    EXPECT_EQ(punct, 6);
    // Not the order of the character codes.
    EXPECT_FALSE(std::is_sorted(alphabet.begin(), alphabet.end()));
}

// Tokens already stored in config files must stay readable, so the order of
// the alphabet is fixed by literal texts, not by the constant itself: every
// one of the 68 characters appears in the first text, so any reordering
// changes it.
struct StoredCase {
    const char* token;
    long long shift;
    const char* stored;
};

TEST(CaesarAlphabet, OrderIsFixedByStoredTokens) {
    // Shift 70 acts as 70 - 68 = 2. In the last case a, b and c become h, a full stop and 9, as at
    // the start of the first stored text, while the colon and the blank stay.
    const StoredCase cases[] = {
        {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!-.@_~", 5,
         "h.9zU53i4amCF6gfk1!vNPGAWpBs@w_bX-7jLq0ZxODeEdVuYK~HlcMTRQrJyS82ntIo"},
        {"abc", 1, "5s~"},
        {"Token-1.x", 70, "kKIthsRad"},
        {"a:b c", 5, "h:. 9"},
    };
    for (const StoredCase& c : cases) {
        EXPECT_EQ(caesar_encrypt(c.token, c.shift), c.stored) << c.token;
        EXPECT_EQ(caesar_decrypt(c.stored, c.shift), c.token) << c.stored;
    }
}

TEST(Caesar, StepOneMovesEachCharacterToTheNextAndWraps) {
    const std::string all(alphabet);
    const std::string next = all.substr(1) + all.front();
    // 67 is the last index: the last character comes first and the other 67 follow, which is one
    // step back with wrap-around.
    const std::string previous = all.back() + all.substr(0, 67);
    EXPECT_EQ(caesar_encrypt(all, 1), next);
    EXPECT_EQ(caesar_encrypt(all, -1), previous);
    EXPECT_EQ(caesar_decrypt(all, 1), previous);
    EXPECT_EQ(caesar_encrypt(all, 70), all.substr(2) + all.substr(0, 2));
    EXPECT_EQ(caesar_encrypt(all, -69), previous);
}

// A text with every alphabet character plus characters the cipher must leave
// alone: blanks, line breaks, punctuation outside the six, two- three- and
// four-byte code points.
const std::string k_mixed = std::string(alphabet) +
                            " \t\r\n:%=#;[]\"'\\\x7f\x01 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 end";

TEST(Caesar, KeysThatAreMultiplesOfTheLengthChangeNothing) {
    // 68 * 1000000007 is 68000000476, beyond 32 bits; cutting the key to an int before the
    // reduction would leave a remainder other than zero.
    for (long long key : {0LL, 68LL, -68LL, 136LL, 68LL * 1000000007LL}) {
        EXPECT_EQ(caesar_encrypt(k_mixed, key), k_mixed) << key;
        EXPECT_EQ(caesar_decrypt(k_mixed, key), k_mixed) << key;
    }
    for (const char* key : {"0", "-0", "68", "-136", "680000000000000000000000000000000000000"}) {
        EXPECT_EQ(caesar_encrypt(k_mixed, CaesarKey::from_decimal(key)), k_mixed) << key;
    }
}

struct KeyCase {
    // Kept as text because several keys in the table do not fit in a long long.
    const char* decimal;
    // Never negative, unlike the C++ % operator: key -1 gives 67 here, where -1 % 68 is -1.
    int remainder;  // floor remainder modulo 68
};

class CaesarKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(CaesarKeys, BehavesLikeItsRemainderAndRoundTrips) {
    const KeyCase& c = GetParam();
    const CaesarKey key = CaesarKey::from_decimal(c.decimal);
    EXPECT_EQ(key.shift(), c.remainder);
    const std::string encrypted = caesar_encrypt(k_mixed, key);
    EXPECT_EQ(encrypted, caesar_encrypt(k_mixed, c.remainder));
    EXPECT_EQ(encrypted, caesar_encrypt(k_mixed, c.remainder + 68));
    EXPECT_EQ(encrypted, caesar_encrypt(k_mixed, c.remainder - 68));
    EXPECT_EQ(encrypted, caesar_decrypt(k_mixed, -c.remainder));
    EXPECT_EQ(caesar_decrypt(encrypted, key), k_mixed);
    EXPECT_EQ(encrypted.size(), k_mixed.size());
    // Only alphabet characters move.
    for (std::size_t i = 0; i < k_mixed.size(); ++i) {
        // Comparing by index works because each alphabet character is one byte and is replaced by
        // one byte, so positions do not drift.
        if (alphabet.find(k_mixed[i]) == std::string_view::npos) {
            EXPECT_EQ(encrypted[i], k_mixed[i]) << i;
        }
    }
}

// The long keys step just past the long long range. 9223372036854775808 leaves 60;
// -9223372036854775809 is one further from zero, 61, and so gives 68 - 61 = 7.
INSTANTIATE_TEST_SUITE_P(
    Table, CaesarKeys,
    testing::Values(KeyCase{"1", 1}, KeyCase{"-1", 67}, KeyCase{"+5", 5}, KeyCase{"67", 67},
                    KeyCase{"69", 1}, KeyCase{"-69", 67}, KeyCase{"123456", 123456 % 68},
                    KeyCase{"9223372036854775807", static_cast<int>(LLONG_MAX % 68)},
                    KeyCase{"9223372036854775808", 60}, KeyCase{"-9223372036854775809", 7},
                    KeyCase{"18446744073709551616", 52}, KeyCase{"-18446744073709551616", 16},
                    KeyCase{"1000000000000000000000000000000", 8},
                    KeyCase{"123456789012345678901234567890123", 15}));

TEST(Caesar, MachineWordExtremes) {
    // LLONG_MIN % 68 is -60, which the added 68 turns into 8. Its negation does not fit in a long
    // long, so decryption cannot simply negate the raw key.
    EXPECT_EQ(CaesarKey(LLONG_MIN).shift(), static_cast<int>((LLONG_MIN % 68 + 68) % 68));
    EXPECT_EQ(caesar_decrypt(caesar_encrypt(k_mixed, LLONG_MIN), LLONG_MIN), k_mixed);
    EXPECT_EQ(caesar_decrypt(caesar_encrypt(k_mixed, LLONG_MAX), LLONG_MAX), k_mixed);
}

TEST(Caesar, EmptyText) {
    EXPECT_EQ(caesar_encrypt("", 5), "");
    EXPECT_EQ(caesar_encrypt("", CaesarKey::not_an_integer()), "");
}

// The bad key is reported only when a character has to move: text outside the alphabet comes back
// unchanged, and a single letter after it is enough to throw.
TEST(Caesar, NonIntegerKeyFailsOnlyOnAlphabetCharacters) {
    const std::string outside = " \xc3\xa9\xf0\x9f\x98\x80\n:";
    EXPECT_EQ(caesar_encrypt(outside, CaesarKey::not_an_integer()), outside);
    EXPECT_THROW(caesar_encrypt(outside + "a", CaesarKey::not_an_integer()), std::invalid_argument);
    EXPECT_THROW(caesar_decrypt("Z", CaesarKey::not_an_integer()), std::invalid_argument);
}

TEST(Caesar, DecimalKeyMustBeAnInteger) {
    // from_decimal throws at once, unlike not_an_integer, which waits for an alphabet character. A
    // sign needs digits after it, blanks are not trimmed, and the last entry is a digit outside
    // ASCII.
    for (const char* bad : {"", "-", "+", "1.5", " 1", "1e3", "0x10", "١"}) {
        EXPECT_THROW(CaesarKey::from_decimal(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
