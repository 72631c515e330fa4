#pragma once
// The engines' cache folders: "fenWarden/<leaf>" under a base folder, the
// base being the user's cache path, else "RESTIC_CACHE_DIR", else
// "/Library/Caches/fenLatch".

#include <filesystem>
#include <optional>
#include <string_view>

namespace restic_executor {

inline constexpr const char* RESTIC_CACHE_DIR_ENV = "RESTIC_CACHE_DIR";

// The engine's cache folder, created when possible (errors are left for the
// engine to report). The folder is private to its owner (0o700): a folder
// others could write to would let them plant links that an engine running as
// root then follows. Missing parents get 0o755.
std::filesystem::path resolve_engine_cache_dir(std::optional<std::string_view> cache_base, std::string_view engine);

}  // namespace restic_executor
