#include "fenlatch_core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/keystore.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::crypto {

namespace {

void crypto_error(const char* line) {
  std::fprintf(stderr, "[Crypto Error] %s\n", line);
  std::fflush(stderr);
}

// An environment variable's value, exactly as set, when it holds more than
// white space.
std::optional<std::string> env_key_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || utils::trim(v).empty()) return std::nullopt;
  return std::string(v);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The policy ends the process: whatever the logs hold must reach their
// files first, since nothing runs after _exit.
[[noreturn]] void exit_for_keyring_policy() {
  crypto_error(
      "Local database encryption key missing and Enforce OS Keyring Storage policy is active. Access "
      "denied.");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  ::_exit(1);
}

// 64 lower-case hexadecimal digits from 32 random bytes.
std::optional<std::string> new_key_text() {
  std::array<std::uint8_t, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  std::string text = encode_hex(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

// The installation's own key text from the key store, created when the item
// is missing or blank. Nothing when the store cannot be read or written; a
// store that cannot be read is never overwritten, so a key that exists but
// is out of reach today is not lost.
std::optional<std::string> key_store_key_text() {
  auto stored = keystore::read_generic_password(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT);
  if (!stored) {
    std::fprintf(stderr, "[Crypto Error] Local key store unavailable: %s\n", stored.error().message.c_str());
    return std::nullopt;
  }
  if (stored->has_value() && !utils::trim(**stored).empty()) return **stored;

  auto fresh = new_key_text();
  if (!fresh) {
    crypto_error("Could not generate a local database encryption key");
    return std::nullopt;
  }
  if (auto st = keystore::store_generic_password(KEYCHAIN_SERVICE, KEYCHAIN_ACCOUNT, *fresh); !st) {
    std::fprintf(stderr, "[Crypto Error] Could not store the local database encryption key: %s\n",
                 st.error().message.c_str());
    return std::nullopt;
  }
  return fresh;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  // Out of memory at the start of a digest is not an expected condition.
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

std::array<std::uint8_t, 32> Sha256Stream::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &len);
  return digest;
}

std::optional<std::string> decrypt_aes256_cbc_sha256_key(std::span<const std::uint8_t> iv,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::string_view key_text) {
  if (iv.size() != 16 || ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  auto key = sha256(key_text);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string plain(ciphertext.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The padding is checked below, by the rule the stored values follow.
  const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), out, &len1, ciphertext.data(), static_cast<int>(ciphertext.size())) ==
                      1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  plain.resize(static_cast<std::size_t>(len1 + len2));

  const auto pad = static_cast<std::uint8_t>(plain.back());
  if (pad == 0 || pad > 16 || pad > plain.size()) return std::nullopt;
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<std::uint8_t>(plain[i]) != pad) return std::nullopt;
  }
  plain.resize(plain.size() - pad);
  if (!utils::is_valid_utf8(plain)) return std::nullopt;
  return plain;
}

std::string decrypt_credential(std::string_view text) {
  if (text.empty()) return {};
  if (text.find(':') == std::string_view::npos) return std::string(text);

  const auto colon = text.find(':');
  if (text.find(':', colon + 1) != std::string_view::npos) {
    crypto_error("Invalid ciphertext format (expected iv:encrypted_data)");
    return {};
  }
  const auto iv = decode_hex(text.substr(0, colon));
  if (!iv) {
    crypto_error("Failed to decode IV hex string");
    return {};
  }
  const auto payload = decode_hex(text.substr(colon + 1));
  if (!payload) {
    crypto_error("Failed to decode encrypted hex payload");
    return {};
  }

  const std::optional<std::string> fallback = env_key_text(ENV_FALLBACK_KEY);
  std::optional<std::string> key = env_key_text(ENV_S3_ENCRYPTION_KEY);
  if (!key) key = env_key_text(ENV_SERVICE_ROLE_KEY);
  if (!key) {
    const bool enforce = db::load_config_val(ENFORCE_KEYRING_KEY) == std::optional<std::string>("true");
    key = key_store_key_text();
    if (!key) {
      if (enforce) exit_for_keyring_policy();
      if (!fallback) {
        crypto_error("No decryption key available: the local key store cannot be used and no fallback key is configured.");
        return {};
      }
      key = fallback;
    }
  }

  auto plain = decrypt_aes256_cbc_sha256_key(*iv, *payload, *key);
  if (!plain && fallback && *fallback != *key) plain = decrypt_aes256_cbc_sha256_key(*iv, *payload, *fallback);
  if (!plain) {
    crypto_error("Decryption failed for ciphertext. Invalid decryption key or corrupted credential payload.");
    return {};
  }
  return std::move(*plain);
}

}  // namespace fenlatch_core::crypto
