#pragma once
// The repository password used whenever neither a request nor the backup
// settings name one. It is a setting of this installation, never a text
// shipped with the program: "FENLATCH_DEFAULT_VAULT_PASSWORD" (from the
// environment file) when given, else a password made once from the system's
// random source and kept in the key store, so no two installations share
// one. It is never logged.

#include <string>

#include "fenlatch_core/result.hpp"

namespace snapwright::config {

inline constexpr const char* DEFAULT_VAULT_PASSWORD_ENV = "FENLATCH_DEFAULT_VAULT_PASSWORD";
// The key store item that keeps the generated password.
inline constexpr const char* DEFAULT_VAULT_PASSWORD_SERVICE = "fenlatch";
inline constexpr const char* DEFAULT_VAULT_PASSWORD_ACCOUNT = "default_vault_password";
inline constexpr std::size_t DEFAULT_VAULT_PASSWORD_LENGTH = 88;

// The password, or why it cannot be had (a key store that cannot be read
// or written): the caller must not fall back to another password then, or
// the repository would be locked under a password nobody keeps. Blocking.
fenlatch_core::Result<std::string> default_vault_password();

}  // namespace snapwright::config
