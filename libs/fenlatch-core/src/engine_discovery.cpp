#include "fenlatch_core/engine_discovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::utils {
namespace fs = std::filesystem;

namespace {

// The packaged engine's file names begin with this, whatever machine the
// agent runs on: the product word, the platform and the architecture it is
// built for.
constexpr std::string_view PREFERRED_PREFIX = "fenlatch-macos-aarch64";

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A file without any execute bit gets 0o755; the path is returned either way.
fs::path make_executable(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || (st.st_mode & 0111) != 0) return p;
  const std::string line = "[Tidemark utils] Binary " + quote_debug(p.native()) +
                           " is not marked executable. Fixing permissions (chmod +x)...\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  int rc;
  do {
    rc = ::chmod(p.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  return p;
}

std::optional<fs::path> search_engine_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::path, std::string>> files;
  while (auto file = scan_engine_dir_for_restic(listing)) {
    std::string name = file->filename().native();
    if (!is_valid_utf8(name)) name.clear();
    files.emplace_back(std::move(*file), std::move(name));
  }
  for (const auto& [path, name] : files) {
    if (name.starts_with(PREFERRED_PREFIX)) return path;
  }
  for (const auto& [path, name] : files) {
    if (name.find("restic") != std::string::npos || name.find("fenlatch") != std::string::npos) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> scan_engine_dir_for_restic(fs::directory_iterator& listing) {
  std::error_code ec;
  while (listing != fs::directory_iterator()) {
    const fs::path path = listing->path();
    listing.increment(ec);
    if (ec) listing = fs::directory_iterator();
    std::error_code st_ec;
    if (fs::is_regular_file(fs::status(path, st_ec))) return path;
  }
  return std::nullopt;
}

fs::path find_restic_executable_for_test(const fs::path& exe_path) {
  if (const char* env = std::getenv(RESTIC_BIN_ENV)) {
    const std::string value(env);
    if (!value.empty() && is_valid_utf8(value) && path_exists(value)) return make_executable(value);
  }

  if (exe_path.has_parent_path()) {
    const fs::path exe_dir = exe_path.parent_path();
    if (const fs::path sibling = exe_dir / RESTIC_BARE_NAME; path_exists(sibling)) return make_executable(sibling);

    fs::path current = exe_dir;
    for (;;) {
      const fs::path engine_dir = current / "resources" / "engines" / "restic" / "macos";
      if (auto found = search_engine_dir(engine_dir)) return make_executable(*found);
      if (const fs::path fixed = engine_dir / RESTIC_BARE_NAME; path_exists(fixed)) return make_executable(fixed);
      const fs::path parent = current.parent_path();
      if (parent == current || parent.empty()) break;
      current = parent;
    }
  }
  return fs::path(RESTIC_BARE_NAME);
}

fs::path find_restic_executable() { return find_restic_executable_for_test(process::current_exe_path()); }

std::optional<fs::path> resolve_restic_executable() {
  fs::path found = find_restic_executable();
  if (found != fs::path(RESTIC_BARE_NAME)) return found;
  return process::find_in_path(RESTIC_BARE_NAME);
}

}  // namespace fenlatch_core::utils
