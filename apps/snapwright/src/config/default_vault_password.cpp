#include "config/default_vault_password.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "fenlatch_core/keystore.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::config {

using fenlatch_core::Error;
using fenlatch_core::Result;

namespace {

// 66 random bytes in URL-safe base64 are exactly 88 characters.
Result<std::string> generate() {
  std::array<unsigned char, 66> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error("the system's random source failed");
  }
  static const char* ABC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(DEFAULT_VAULT_PASSWORD_LENGTH);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += {ABC[n >> 18], ABC[(n >> 12) & 63], ABC[(n >> 6) & 63], ABC[n & 63]};
  }
  return out;
}

}  // namespace

Result<std::string> default_vault_password() {
  if (const char* env = std::getenv(DEFAULT_VAULT_PASSWORD_ENV);
      env != nullptr && !fenlatch_core::utils::trim(env).empty()) {
    return std::string(env);
  }
  // Two first uses at once must not each make a password.
  static std::mutex first_use;
  std::lock_guard lk(first_use);
  auto stored = fenlatch_core::keystore::read_generic_password(DEFAULT_VAULT_PASSWORD_SERVICE,
                                                              DEFAULT_VAULT_PASSWORD_ACCOUNT);
  if (!stored) return Error("Default vault password unavailable: " + stored.error().message);
  if (stored->has_value() && !(*stored)->empty()) return **stored;
  auto made = generate();
  if (!made) return Error("Default vault password unavailable: " + made.error().message);
  if (auto st = fenlatch_core::keystore::store_generic_password(DEFAULT_VAULT_PASSWORD_SERVICE,
                                                               DEFAULT_VAULT_PASSWORD_ACCOUNT, *made);
      !st) {
    return Error("Default vault password unavailable: " + st.error().message);
  }
  return made;
}

}  // namespace snapwright::config
