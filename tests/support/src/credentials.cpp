#include "fenlatch_test/credentials.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "fenlatch_core/crypto.hpp"

namespace fenlatch_test {

std::vector<std::uint8_t> aes256_cbc_encrypt(std::string_view plain, std::string_view key_text,
                                             std::span<const std::uint8_t> iv, bool pad) {
  if (iv.size() != 16) throw std::invalid_argument("AES-CBC needs a 16-byte IV");
  const auto key = fenlatch_core::crypto::sha256(key_text);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(plain.size() + 32);
  int n1 = 0, n2 = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data(), &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
  if (!ok) throw std::runtime_error("AES-CBC encryption failed (unpadded text not a block multiple?)");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::string stored_credential(std::string_view plain, std::string_view key_text, std::span<const std::uint8_t> iv) {
  return fenlatch_core::crypto::encode_hex(iv) + ":" +
         fenlatch_core::crypto::encode_hex(aes256_cbc_encrypt(plain, key_text, iv));
}

std::string stored_credential(std::string_view plain, std::string_view key_text) {
  static const std::vector<std::uint8_t> iv = {0x5a, 0x01, 0x77, 0xc3, 0x10, 0x9e, 0x42, 0x08,
                                               0xd1, 0x3b, 0x6f, 0x80, 0x24, 0xee, 0x05, 0x99};
  return stored_credential(plain, key_text, iv);
}

}  // namespace fenlatch_test
