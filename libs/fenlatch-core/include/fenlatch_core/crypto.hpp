#pragma once
// Stored credentials: values kept as "<hex IV>:<hex ciphertext>" (AES-256-CBC,
// PKCS#7, key = SHA-256 of a key text) turn back into plain text here. Plain
// values without a ":" pass through unchanged.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenlatch_core::crypto {

// The key store item that holds this installation's own key text.
inline constexpr const char* KEYCHAIN_SERVICE = "fenlatch";
inline constexpr const char* KEYCHAIN_ACCOUNT = "local_db_key";
// Environment variables that may carry the key text, in order of precedence.
inline constexpr const char* ENV_S3_ENCRYPTION_KEY = "S3_ENCRYPTION_KEY";
inline constexpr const char* ENV_SERVICE_ROLE_KEY = "SUPABASE_SERVICE_ROLE_KEY";
// The shipped configuration's fallback key text. Unset or blank: there is no
// fallback key and that step is skipped.
inline constexpr const char* ENV_FALLBACK_KEY = "FENLATCH_FALLBACK_KEY";
// local_config key of the policy that forbids running without a stored key.
inline constexpr const char* ENFORCE_KEYRING_KEY = "client_enforce_keyring_storage";

// The plain text of a stored credential; the input unchanged when it holds
// no ":"; an empty text on every failure (after a "[Crypto Error]" line on
// standard error, which never shows a key or the value). Ends the process
// with status 1 when no key can be had and the keyring policy is on.
// Synchronous: it may read the database and the key store.
std::string decrypt_credential(std::string_view text);

// AES-256-CBC with the SHA-256 of `key_text` as key. Nothing when the IV is
// not 16 bytes, the ciphertext is empty or not a multiple of 16 bytes, the
// PKCS#7 padding is invalid or the plain text is not valid UTF-8.
std::optional<std::string> decrypt_aes256_cbc_sha256_key(std::span<const std::uint8_t> iv,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::string_view key_text);

// Hexadecimal coding: decoding takes upper- or lower-case digits and needs an
// even count; encoding writes lower case, high nibble first.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);
std::string encode_hex(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, 32> sha256(std::string_view data);

// SHA-256 over data that comes in pieces (a download on its way to disk).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view piece);
  // The digest of everything given; the stream is used up.
  std::array<std::uint8_t, 32> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace fenlatch_core::crypto
