#pragma once
// The installation's security token: the secret that the bus server asks of
// every client and that control requests carry. The watchdog and the backup
// worker must agree on it, so both take it from here.

#include <string>

namespace fenlatch_core::utils {

inline constexpr const char* SECURITY_TOKEN_KEY = "security_token";
inline constexpr const char* SECURITY_TOKEN_ENV = "FENLATCH_SECRET_TOKEN";

// local_config "security_token" of the Backup database when it is not blank;
// else "FENLATCH_SECRET_TOKEN" when it is valid UTF-8 and not blank; else 32
// lower-case hexadecimal digits from the system's random source. A value from
// the environment or a new one is stored under "security_token" when the
// database opens (a failed store is ignored). Values are used as stored, not
// trimmed. Never fails; blocking (opens the database).
std::string get_or_create_security_token();

}  // namespace fenlatch_core::utils
