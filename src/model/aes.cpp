/*
 * Turns UTF-8 text into Base64 AES-CBC cipher text and back through OpenSSL. Encryption runs pad,
 * run_cipher and base64_encode; decryption runs base64_decode, run_cipher and unpad, then checks
 * that the result is UTF-8. Inside guarded, a ValueFailure becomes the fixed error text and other
 * standard exceptions become an AesError. The UTF-8 checks of key and IV stand outside it, so
 * those throw to the caller.
 */
#include "model/aes.h"

#include "platform/settings.h"
#include "platform/utf8.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tolvane::model {
namespace {

constexpr std::size_t k_block = 16;

// A failure that the methods answer with "key or iv error".
struct ValueFailure {};

// Frees the context on every way out of run_cipher, the throwing ones included.
struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Reports the oldest queued error and empties this thread's queue, so that leftovers are not
// blamed for a later failure. Code 0 means nothing was queued.
std::string openssl_error(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return std::string(what) + ": " + buffer;
}

// Key and IV bytes are checked here, before any cipher work: lengths that
// AES-CBC cannot take are value failures.
const EVP_CIPHER* cipher_for(const std::string& key, const std::string& iv) {
    // Sizes count bytes, not characters: sixteen two-byte characters make a 32-byte key and select
    // AES-256.
    if (iv.size() != k_block) throw ValueFailure{};
    switch (key.size()) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: throw ValueFailure{};
    }
}

// Runs whole blocks through AES-CBC without padding of its own.
std::string run_cipher(const std::string& key, const std::string& iv, std::string_view input,
                       bool encrypt) {
    const EVP_CIPHER* cipher = cipher_for(key, iv);
    // With padding off OpenSSL takes only whole blocks, so cut-off cipher text is turned into a
    // value failure here instead of an OpenSSL error at the final step.
    if (input.size() % k_block != 0) throw ValueFailure{};
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error(openssl_error("EVP_CIPHER_CTX_new"));
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv_bytes = reinterpret_cast<const unsigned char*>(iv.data());
    // Padding is switched off because pad and unpad do that work; otherwise encryption would add a
    // second layer.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key_bytes, iv_bytes, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        throw std::runtime_error(openssl_error("EVP_CipherInit_ex"));
    }
    // EVP_CipherUpdate may ask for up to one block more than the input; the resize below trims to
    // what was written.
    std::string out(input.size() + k_block, '\0');
    int written = 0;
    int final_written = 0;
    auto* out_bytes = reinterpret_cast<unsigned char*>(out.data());
    // Empty input can only come from decryption, as pad always adds bytes. It yields an empty
    // result, on which unpad throws, and the caller gets an AesError.
    if (!input.empty() &&
        EVP_CipherUpdate(ctx.get(), out_bytes, &written,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1) {
        throw std::runtime_error(openssl_error("EVP_CipherUpdate"));
    }
    if (EVP_CipherFinal_ex(ctx.get(), out_bytes + written, &final_written) != 1) {
        throw std::runtime_error(openssl_error("EVP_CipherFinal_ex"));
    }
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

constexpr char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += k_b64[(v >> 6) & 63];
        out += k_b64[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left. For "A" (0x41) v is 0x410000, both six-bit groups are 16, and
        // the output is "QQ==".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += rest == 2 ? k_b64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Lenient decoding: characters outside the alphabet are skipped, and so is
// an "=" that cannot be padding where it stands; padding that completes a
// group ends the input.  Non-ASCII text or an incomplete group fails.
std::string base64_decode(std::string_view text) {
    // The whole text is checked first, so a non-ASCII byte fails even after the final padding.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) throw ValueFailure{};
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // quad_pos counts the characters of the current group, pads the "=" signs since the last
    // alphabet character, and left holds bits read but not yet written.
    int quad_pos = 0;
    int pads = 0;
    unsigned left = 0;
    for (char c : text) {
        if (c == '=') {
            // "QQ==" returns at its second "=" (2 + 2) and "QUI=" at its first (3 + 1). With fewer
            // than two characters in the group, "=" is skipped and not counted.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0) continue;
        // A lone "=" inside a group is forgotten here: "QQ=I=" reads like "QQI=".
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = static_cast<unsigned>(v);
                quad_pos = 1;
                break;
            case 1:
                out += static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4));
                left = static_cast<unsigned>(v) & 0x0f;
                quad_pos = 2;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2));
                left = static_cast<unsigned>(v) & 0x03;
                quad_pos = 3;
                break;
            default:
                out += static_cast<char>((left << 6) | static_cast<unsigned>(v));
                quad_pos = 0;
                break;
        }
    }
    // "QQ" without padding ends here as a failure, although its byte is already in out.
    if (quad_pos != 0) throw ValueFailure{};
    return out;
}

void require_utf8(const std::string& text, const char* what) {
    if (!platform::is_valid_utf8(text)) throw std::invalid_argument(std::string(what) + " is not UTF-8 text");
}

// Runs the guarded steps of a method: a value failure becomes the fixed
// text, anything else the error value.
template <typename Steps>
AesResult guarded(Steps&& steps) {
    try {
        return AesResult(steps());
    } catch (const ValueFailure&) {
        return AesResult(std::string(k_key_or_iv_error));
    } catch (const std::exception& e) {
        return AesResult(AesError{e.what()});
    }
}

}  // namespace

std::string DEFAULT_KEY() { return platform::settings().aes_key; }
std::string DEFAULT_IV() { return platform::settings().aes_iv; }

std::string pad(std::string_view s) {
    // Five bytes get 11 more of value 11, and 16 bytes get a whole extra block, so unpad always
    // finds a count at the end.
    const std::size_t n = k_block - s.size() % k_block;
    std::string out(s);
    out.append(n, static_cast<char>(n));
    return out;
}

std::string unpad(std::string_view s) {
    if (s.empty()) throw std::out_of_range("index out of range");
    // The cast keeps a byte such as 0xF0 at 240 instead of a negative number.
    const std::size_t n = static_cast<unsigned char>(s.back());
    // A block of sixteen bytes of value 16 is the padded empty text, so n equal to the size gives
    // an empty result.
    if (n == 0 || n >= s.size()) return {};
    return std::string(s.substr(0, s.size() - n));
}

// Each default applies on its own: a key given without an IV is used with the deployment's IV.
QZAes::QZAes(std::string key_text, std::string iv_text)
    : key(key_text.empty() ? DEFAULT_KEY() : std::move(key_text)),
      iv(iv_text.empty() ? DEFAULT_IV() : std::move(iv_text)) {}

AesResult QZAes::aes_cbc_encrypt(std::string_view data) const {
    const std::string key_bytes = key;
    const std::string iv_bytes = iv;
    require_utf8(key_bytes, "key");
    require_utf8(iv_bytes, "iv");
    return guarded([&] {
        // Data that is not UTF-8 gives the fixed error text, while a key or IV that is not UTF-8
        // has already thrown.
        if (!platform::is_valid_utf8(data)) throw ValueFailure{};
        return base64_encode(run_cipher(key_bytes, iv_bytes, pad(data), true));
    });
}

AesResult QZAes::aes_cbc_decrypt(std::string_view data) const {
    const std::string key_bytes = key;
    const std::string iv_bytes = iv;
    require_utf8(key_bytes, "key");
    require_utf8(iv_bytes, "iv");
    return guarded([&] {
        // Rejects bad lengths before the Base64 work; run_cipher would check them only after its
        // input had been decoded.
        cipher_for(key_bytes, iv_bytes);
        std::string text = unpad(run_cipher(key_bytes, iv_bytes, base64_decode(data), false));
        // A wrong key of valid length still decrypts to some bytes; if what unpad leaves is not
        // UTF-8, the fixed error text is answered.
        if (!platform::is_valid_utf8(text)) throw ValueFailure{};
        return text;
    });
}

}  // namespace tolvane::model
