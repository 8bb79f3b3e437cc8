#pragma once
// AES-CBC helper: texts to Base64 cipher texts and back, with PKCS #7
// padding of 16-byte blocks.  Each call starts its chain from the IV, so the
// same text, key and IV always give the same cipher text.
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::model {

// The deployment's key (32 bytes) and IV (16 bytes), from TOLVANE_AES_KEY
// and TOLVANE_AES_IV; the code holds no value of its own.
std::string DEFAULT_KEY();
std::string DEFAULT_IV();

// The text answered for a key or IV of the wrong length and for cipher text
// that cannot be decoded.
inline constexpr std::string_view k_key_or_iv_error = "key or iv error";

// Any other failure, returned in place of a text.
struct AesError {
    std::string what;
};

// Either the text (which may be "key or iv error") or an AesError.
using AesResult = std::variant<std::string, AesError>;

// s followed by n bytes of value n, n = 16 - size % 16 (1 to 16).
std::string pad(std::string_view s);
// s without as many final bytes as the value of its last byte, unchecked:
// nothing is left when that value is 0 or not below the size.  Throws
// std::out_of_range for empty s.
std::string unpad(std::string_view s);

class QZAes {
public:
    // An empty key or iv means the deployment's default.
    explicit QZAes(std::string key_text = {}, std::string iv_text = {});

    // Base64 of the encrypted UTF-8 text.
    AesResult aes_cbc_encrypt(std::string_view data) const;
    // The text back from its Base64 form.
    AesResult aes_cbc_decrypt(std::string_view data) const;

    std::string key;
    std::string iv;
};

}  // namespace tolvane::model
