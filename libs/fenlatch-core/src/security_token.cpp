#include "fenlatch_core/security_token.hpp"

#include <cstdlib>
#include <optional>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/instance_guard.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::utils {

namespace {

bool blank(std::string_view text) { return trim_unicode(text).empty(); }

std::optional<std::string> from_environment() {
  const char* value = std::getenv(SECURITY_TOKEN_ENV);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!is_valid_utf8(text) || blank(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string get_or_create_security_token() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) {
    auto env = from_environment();
    return env ? std::move(*env) : instance_guard::unguessable_hex();
  }
  if (auto stored = db::get_config_val(*conn, SECURITY_TOKEN_KEY); stored && *stored && !blank(**stored)) {
    return std::move(**stored);
  }
  auto env = from_environment();
  std::string token = env ? std::move(*env) : instance_guard::unguessable_hex();
  (void)db::set_config_val(*conn, SECURITY_TOKEN_KEY, token);
  return token;
}

}  // namespace fenlatch_core::utils
