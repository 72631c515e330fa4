#pragma once

#include <string>

namespace fenlatch_core::constants {

inline constexpr const char* FALLBACK_HOSTNAME = "fenlatch-host";

// The default local vault ("Dudivo Duvoz"): the system temporary directory
// joined with "fenlatch-local-vault". Not created here.
std::string get_default_secure_vault_path();

}  // namespace fenlatch_core::constants

namespace fenlatch_core::constants {

// The engines' cache folders: "<base>/fenWarden/<leaf>".
inline constexpr const char* ENGINE_CACHE_BASE = "/Library/Caches/fenLatch";
inline constexpr const char* ENGINE_CACHE_MAKER_DIR = "fenWarden";
inline constexpr const char* RESTIC_CACHE_LEAF = "fenlatch_re";
inline constexpr const char* KOPIA_CACHE_LEAF = "fenlatch_ko";

}  // namespace fenlatch_core::constants
