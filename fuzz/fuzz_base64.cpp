// The AES helper's lenient Base64 reading, through decryption and unpadding
// to the UTF-8 check; and every text must come back from its own cipher text.
#include "fuzz_support.h"
#include "model/aes.h"

#include <cstdlib>

namespace {

const tolvane::model::QZAes& aes() {
    static const tolvane::model::QZAes instance("0123456789abcdef0123456789abcdef", "fedcba9876543210");
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tolvane::model::AesResult;
    const std::string_view input = tolvane::fuzz::text_of(data, size);
    (void)aes().aes_cbc_decrypt(input);

    const AesResult sealed = aes().aes_cbc_encrypt(input);
    const auto* cipher_text = std::get_if<std::string>(&sealed);
    if (cipher_text == nullptr) std::abort();
    if (*cipher_text == tolvane::model::k_key_or_iv_error) return 0;  // input is not UTF-8
    const AesResult opened = aes().aes_cbc_decrypt(*cipher_text);
    const auto* text = std::get_if<std::string>(&opened);
    if (text == nullptr || *text != input) std::abort();
    return 0;
}
