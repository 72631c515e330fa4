#include "kopia_executor/cache_dir.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/folders.hpp"
#include "fenlatch_core/utils.hpp"

namespace kopia_executor {
namespace fs = std::filesystem;
using fenlatch_core::constants::ENGINE_CACHE_BASE;
using fenlatch_core::constants::ENGINE_CACHE_MAKER_DIR;
using fenlatch_core::constants::KOPIA_CACHE_LEAF;

namespace {

constexpr unsigned KOPIA_CACHE_MODE = 0777;

// The path's components without empty ones, so that repeated and trailing
// separators do not count.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (!s.empty() && s != "/") out.push_back(s);
  }
  return out;
}

fs::path complete(const std::string& base) {
  const auto parts = components(base);
  const std::string maker = ENGINE_CACHE_MAKER_DIR;
  const std::string leaf = KOPIA_CACHE_LEAF;
  const std::size_t n = parts.size();
  if (n >= 2 && parts[n - 2] == maker && parts[n - 1] == leaf) return base;
  if (n >= 1 && parts[n - 1] == maker + "\\" + leaf) return base;
  if (n >= 1 && parts[n - 1] == maker) return fs::path(base) / leaf;
  return fs::path(base) / maker / leaf;
}

}  // namespace

fs::path resolve_kopia_engine_cache_dir(std::optional<std::string_view> cache_base) {
  return resolve_kopia_engine_cache_dir(cache_base, KOPIA_CACHE_MODE);
}

fs::path resolve_kopia_engine_cache_dir(std::optional<std::string_view> cache_base, unsigned mode) {
  const std::string base = cache_base && !fenlatch_core::utils::trim(*cache_base).empty()
                               ? std::string(fenlatch_core::utils::trim(*cache_base))
                               : std::string(ENGINE_CACHE_BASE);
  const fs::path dir = complete(base);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return dir;
  if (auto made = fenlatch_core::utils::create_folder_with_mode(dir, mode); !made) {
    spdlog::error("Failed to create Kopia engine cache directory path={} error={}",
                  fenlatch_core::utils::quote_debug(dir.native()), made.error().message);
    return dir;
  }
  spdlog::info("Successfully initialized Kopia engine cache directory path={}",
               fenlatch_core::utils::quote_debug(dir.native()));
  return dir;
}

}  // namespace kopia_executor
