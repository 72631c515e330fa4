#pragma once
// Stored credentials made the way the desktop app and the cloud make them:
// AES-256-CBC under the SHA-256 of a key text, kept as "<hex IV>:<hex data>".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenlatch_test {

// Raw AES-256-CBC with the SHA-256 of `key_text` as key; `pad` adds PKCS#7
// (without it the text must fill whole 16-byte blocks).
std::vector<std::uint8_t> aes256_cbc_encrypt(std::string_view plain, std::string_view key_text,
                                             std::span<const std::uint8_t> iv, bool pad = true);

// "<hex IV>:<hex ciphertext>" of `plain`, with a fixed IV unless one is given.
std::string stored_credential(std::string_view plain, std::string_view key_text);
std::string stored_credential(std::string_view plain, std::string_view key_text, std::span<const std::uint8_t> iv);

}  // namespace fenlatch_test
