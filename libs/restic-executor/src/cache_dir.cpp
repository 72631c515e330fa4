#include "restic_executor/cache_dir.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/folders.hpp"
#include "fenlatch_core/utils.hpp"

namespace restic_executor {
namespace fs = std::filesystem;
using namespace fenlatch_core::constants;

namespace {

constexpr unsigned RESTIC_CACHE_MODE = 0700;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

fs::path resolve_engine_cache_dir(std::optional<std::string_view> cache_base, std::string_view engine) {
  std::string base;
  if (cache_base && !fenlatch_core::utils::trim(*cache_base).empty()) {
    base = fenlatch_core::utils::trim(*cache_base);
  } else if (const char* env = std::getenv(RESTIC_CACHE_DIR_ENV);
             env != nullptr && fenlatch_core::utils::is_valid_utf8(env)) {
    base = env;
  } else {
    base = ENGINE_CACHE_BASE;
  }
  const char* leaf = lower(engine) == "kopia" ? KOPIA_CACHE_LEAF : RESTIC_CACHE_LEAF;
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();

  fs::path dir = lower(base).ends_with(lower(ENGINE_CACHE_MAKER_DIR)) ? fs::path(base) / leaf
                                                               : fs::path(base) / ENGINE_CACHE_MAKER_DIR / leaf;
  (void)fenlatch_core::utils::create_folder_with_mode(dir, RESTIC_CACHE_MODE);
  return dir;
}

}  // namespace restic_executor
