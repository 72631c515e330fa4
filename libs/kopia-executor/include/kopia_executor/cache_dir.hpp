#pragma once
// kopia's cache folder, beside restic's under the same maker folder. No kopia
// process runs; the folder exists so that cache statistics and clean-up can
// address it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kopia_executor {

// The base (the user's cache path when not blank, else
// "/Library/Caches/fenLatch") completed to ".../fenWarden/fenlatch_ko" by
// path components; created (mode 0o777) when missing. Never fails.
std::filesystem::path resolve_kopia_engine_cache_dir(std::optional<std::string_view> cache_base);
// The same, a missing folder created with `mode` (a folder under a base that
// a request names must not be writable by everyone).
std::filesystem::path resolve_kopia_engine_cache_dir(std::optional<std::string_view> cache_base, unsigned mode);

}  // namespace kopia_executor
