/*
 * Checks AES-CBC encryption to base64 and decryption back, with the openssl command line as the
 * independent reference. The fixture writes a plain text to a temporary file, runs openssl on it
 * and returns the base64, which the tests compare with QZAes output or feed to its decryption.
 * Failures take two forms that the tests keep apart: a plain string holding the key or iv error
 * text, and the AesError alternative of the result.
 */
#include "model/aes.h"

#include "platform/settings.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include "fixture_tree.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;
using tolvane::model::AesError;
using tolvane::model::AesResult;
using tolvane::model::pad;
using tolvane::model::QZAes;
using tolvane::model::unpad;

namespace {

// Compared with the output of text_of, which puts a prefix on an AesError, so a match proves that
// the call returned this text as a plain string.
const std::string k_error = "key or iv error";
const std::string k_iv = "0123456789abcdef";

// Takes bytes as unsigned char because a signed 0xc3 would be negative and index in front of the
// table. openssl wants -K and -iv in this form.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string text_of(const AesResult& result) {
    if (const auto* error = std::get_if<AesError>(&result)) return "<error: " + error->what + ">";
    return std::get<std::string>(result);
}

bool is_error_value(const AesResult& result) { return std::holds_alternative<AesError>(result); }

class AesVectors : public testing::Test {
protected:

    // The reference cipher text from the openssl command line, which pads
    // the same way unless told not to.
    std::string openssl_encrypt(const std::string& key, const std::string& plain, bool no_pad = false) {
        const fs::path in = dir_ / "plain";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl opens it.
        std::ofstream(in, std::ios::binary) << plain;
        const std::string mode = "-aes-" + std::to_string(key.size() * 8) + "-cbc";
        std::vector<std::string> argv = {"openssl", "enc", mode, "-K", hex(key), "-iv", hex(k_iv),
                                         "-base64", "-A", "-in", in.string()};
        if (no_pad) argv.push_back("-nopad");
        const auto done = tolvane::platform::run_and_capture(argv, {tolvane::platform::ChildOutput::Pipe, {}});
        EXPECT_EQ(done.status, 0) << done.output;
        std::string out = done.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // Must stay declared before dir_, whose initialiser calls tree_.root(); members are built in
    // declaration order.
    tolvane::testing::FixtureTree tree_;
    fs::path dir_{tree_.root()};
};

TEST_F(AesVectors, MatchesOpensslForEveryKeySizeAndLength) {
    // Lengths around the block edge: 0 and 16 bytes gain a whole block of padding, 15 gains one
    // byte, 46 gains two. The last text has 8 characters but 15 bytes, so padding that counted
    // characters would differ from openssl.
    const std::string texts[] = {
        "",
        "fifteen bytes!!",
        "sixteen bytes!!!",
        "a text longer than two blocks of sixteen bytes",
        "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
    };
    for (const std::string key : {"k128-0123456789a", "k192-0123456789abcdefghi", "k256-0123456789abcdefghijklmnopq"}) {
        ASSERT_TRUE(key.size() == 16 || key.size() == 24 || key.size() == 32);
        const QZAes aes(key, k_iv);
        for (const std::string& text : texts) {
            const std::string expected = openssl_encrypt(key, text);
            const AesResult encrypted = aes.aes_cbc_encrypt(text);
            EXPECT_EQ(text_of(encrypted), expected) << key.size() << " " << text;
            EXPECT_EQ(text_of(aes.aes_cbc_decrypt(expected)), text) << key.size() << " " << text;
        }
    }
}

TEST(Aes, CipherTextSizes) {
    const QZAes aes("k256-0123456789abcdefghijklmnopq", k_iv);
    const std::string empty = text_of(aes.aes_cbc_encrypt(""));
    // Padding alone fills one block: 16 bytes make six base64 groups, 24 characters, with a single
    // byte in the last group. Sixteen bytes of text grow to 32, which need 11 groups or 44
    // characters.
    EXPECT_EQ(empty.size(), 24u);
    EXPECT_EQ(empty.substr(22), "==");
    EXPECT_EQ(text_of(aes.aes_cbc_encrypt("sixteen bytes!!!")).size(), 44u);
    EXPECT_EQ(text_of(aes.aes_cbc_encrypt("fifteen bytes!!")).size(), 24u);
    // Each call starts from the IV.
    EXPECT_EQ(text_of(aes.aes_cbc_encrypt("same")), text_of(aes.aes_cbc_encrypt("same")));
    EXPECT_EQ(text_of(QZAes(aes.key, aes.iv).aes_cbc_decrypt(text_of(aes.aes_cbc_encrypt("same")))), "same");
}

TEST(Aes, WrongKeyOrIvLengthIsKeyOrIvError) {
    const std::string good_key = "k128-0123456789a";
    const std::pair<std::string, std::string> cases[] = {
        {"short-key-15byt", k_iv},
        {"k256-0123456789abcdefghijklmnopqr", k_iv},  // 33 bytes
        {"k128-0123456789\xc3\xa9", k_iv},            // 16 characters, 17 bytes
        {good_key, "short-iv-15byte"},
        {good_key, "0123456789abcdef0"},
    };
    for (const auto& [key, iv] : cases) {
        const QZAes aes(key, iv);
        EXPECT_EQ(text_of(aes.aes_cbc_encrypt("data")), k_error) << key << " / " << iv;
        // With a usable key, empty data gives an AesError. Getting the key or iv text for it here
        // shows that the lengths are judged before the data.
        for (const char* data : {"", "not base64 \xc3\xa9", "AAAAAAAAAAAAAAAAAAAAAA=="}) {
            EXPECT_EQ(text_of(aes.aes_cbc_decrypt(data)), k_error) << key << " / " << iv;
        }
    }
}

TEST(Aes, DecryptValueFailures) {
    const QZAes aes("k128-0123456789a", k_iv);
    for (const char* data : {
             "gr\xc3\xbc\xc3\x9f",  // non-ASCII
             "QUJD",                // three bytes: not whole blocks
             "QUJDRA",              // incomplete group
             "QUJDR",               // one character too many
             "QUJDRA=",             // padding that does not complete the group
         }) {
        EXPECT_EQ(text_of(aes.aes_cbc_decrypt(data)), k_error) << data;
    }
}

// Characters outside the base64 alphabet are skipped and equals signs without a group count for
// nothing, so each input decodes to zero bytes and leaves no last byte to read a padding count
// from.
TEST(Aes, NothingToUnpadIsAnErrorValue) {
    const QZAes aes("k128-0123456789a", k_iv);
    for (const char* data : {"", " \n\t", "*=*", "=="}) {
        const AesResult result = aes.aes_cbc_decrypt(data);
        EXPECT_TRUE(is_error_value(result)) << data << " -> " << text_of(result);
    }
}

TEST_F(AesVectors, LenientBase64) {
    const std::string key = "k128-0123456789a";
    const QZAes aes(key, k_iv);
    // 28 bytes pad to 32, so the base64 is 44 characters ending in one equals sign. Decoding the
    // AAAA appended further down would make 35 bytes, no longer whole blocks.
    const std::string clean = openssl_encrypt(key, "a text longer than one block");
    ASSERT_EQ(clean.size() % 4, 0u);
    std::string noisy;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        noisy += clean[i];
        noisy += (i % 3 == 0) ? "\n" : (i % 3 == 1 ? " *" : "");
        if (i == 1) noisy += "=";  // cannot be padding this early in a group
    }
    EXPECT_EQ(text_of(aes.aes_cbc_decrypt(noisy)), "a text longer than one block");
    // Padding that completes a group ends the input.
    EXPECT_EQ(text_of(aes.aes_cbc_decrypt(clean + "AAAA")), "a text longer than one block");
    const std::string one_block = openssl_encrypt(key, "");
    ASSERT_EQ(one_block.substr(22), "==");
    EXPECT_EQ(text_of(aes.aes_cbc_decrypt(one_block + "!!junk")), "");
}

TEST_F(AesVectors, UnpadIsUnchecked) {
    const std::string key = "k192-0123456789abcdefghi";
    const QZAes aes(key, k_iv);
    struct Case {
        std::string plain;  // one whole block, encrypted without padding
        std::string expected;
    };
    // The last byte says how many bytes go, whatever the others hold: of thirteen 0x05 bytes five
    // are removed and eight stay. The NUL is added as a char because a literal holding only a NUL
    // would add nothing.
    const Case cases[] = {
        {std::string(15, 'x') + '\0', ""},                            // 0: nothing left
        {std::string(15, 'x') + ' ', ""},                             // 32 >= 16: nothing left
        {"abc" + std::string(13, '\x05'), "abc" + std::string(8, '\x05')},  // not all padding
        {std::string(15, 'x') + '\x0f', "x"},
        {"\xff" + std::string(15, '\x01'), k_error},  // not UTF-8 after unpad
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.plain.size(), 16u);
        EXPECT_EQ(text_of(aes.aes_cbc_decrypt(openssl_encrypt(key, c.plain, true))), c.expected);
    }
}

TEST(Aes, EmptyKeyOrIvTakesTheDeploymentDefault) {
    const auto& settings = tolvane::platform::settings();
    const QZAes defaults;
    EXPECT_EQ(defaults.key, settings.aes_key);
    EXPECT_EQ(defaults.iv, settings.aes_iv);
    const QZAes mixed("k128-0123456789a", "");
    EXPECT_EQ(mixed.key, "k128-0123456789a");
    EXPECT_EQ(mixed.iv, settings.aes_iv);
    const QZAes given("", k_iv);
    EXPECT_EQ(given.key, settings.aes_key);
    EXPECT_EQ(given.iv, k_iv);
}

TEST(AesPadding, PadAddsOneToSixteenBytes) {
    // The count is 16 minus the length modulo 16, repeated as the byte value: 3 bytes need 13, or
    // 0x0d. A full block still gains sixteen 0x10 bytes, so the last byte is a count there too.
    EXPECT_EQ(pad(""), std::string(16, '\x10'));
    EXPECT_EQ(pad("abc"), "abc" + std::string(13, '\x0d'));
    EXPECT_EQ(pad(std::string(15, 'a')), std::string(15, 'a') + '\x01');
    EXPECT_EQ(pad(std::string(16, 'a')), std::string(16, 'a') + std::string(16, '\x10'));
    EXPECT_EQ(pad(std::string(17, 'a')).size(), 32u);
}

// The last byte is an unsigned count: 3 takes three bytes from eight and leaves five, and 0xff
// means 255, not minus one.
TEST(AesPadding, UnpadTrustsTheLastByte) {
    EXPECT_EQ(unpad("abc\x02\x02"), "abc");
    EXPECT_EQ(unpad("abcdef\x01\x03"), "abcde");    // not checked
    EXPECT_EQ(unpad(std::string("abc\0", 4)), "");  // zero
    EXPECT_EQ(unpad("abc\x04"), "");                // the whole length
    EXPECT_EQ(unpad("abc\xff"), "");                // beyond it
    EXPECT_THROW(unpad(""), std::out_of_range);
}

}  // namespace
