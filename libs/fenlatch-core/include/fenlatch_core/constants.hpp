#pragma once

#include <string>

namespace fenlatch_core::constants {

inline constexpr const char* FALLBACK_HOSTNAME = "fenlatch-host";

// The default local vault ("Dudivo Duvoz"): the system temporary directory
// joined with "fenlatch-local-vault". Not created here.
std::string get_default_secure_vault_path();

}  // namespace fenlatch_core::constants
