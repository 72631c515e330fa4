#include "fenlatch_core/security_token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::utils {

namespace {

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's random source no token can be made that others
      // could not guess; running on with a weak one would open the bus.
      std::fprintf(stderr, "fatal: the system random source failed (errno %d)\n", errno);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return value;
}

std::string new_token() {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random_u64()),
                static_cast<unsigned long long>(random_u64()));
  return std::string(text, 32);
}

bool blank(std::string_view text) { return trim_unicode(text).empty(); }

std::optional<std::string> from_environment() {
  const char* value = std::getenv(SECURITY_TOKEN_ENV);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!is_valid_utf8(text) || blank(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string unguessable_hex() { return new_token(); }

std::string get_or_create_security_token() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) {
    auto env = from_environment();
    return env ? std::move(*env) : new_token();
  }
  if (auto stored = db::get_config_val(*conn, SECURITY_TOKEN_KEY); stored && *stored && !blank(**stored)) {
    return std::move(**stored);
  }
  auto env = from_environment();
  std::string token = env ? std::move(*env) : new_token();
  (void)db::set_config_val(*conn, SECURITY_TOKEN_KEY, token);
  return token;
}

}  // namespace fenlatch_core::utils
