#include "fenlatch_core/engine_discovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/program_trust.hpp"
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

// An existing file that the agent may run: the engine runs with the agent's
// rights, so a file another user could have planted or rewritten is passed
// over (and said so), and the search goes on.
bool usable_engine_file(const fs::path& p) {
  if (!path_exists(p)) return false;
  auto trusted = check_trusted_program_file(p, ExecuteBit::NotRequired);
  if (trusted) return true;
  print_line("[Tidemark utils] Binary " + quote_debug(p.native()) + " is not trusted (" +
             trusted.error().message + "). Passing it over.");
  return false;
}

// A file without any execute bit gets 0o755; the path is returned either way.
fs::path make_executable(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || (st.st_mode & 0111) != 0) return p;
  print_line("[Tidemark utils] Binary " + quote_debug(p.native()) +
             " is not marked executable. Fixing permissions (chmod +x)...");
  int rc;
  do {
    rc = ::chmod(p.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  return p;
}

// `listed` tells whether the folder could be read (its files were then all
// looked at).
std::optional<fs::path> search_engine_dir(const fs::path& dir, bool& listed) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  listed = !ec;
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::path, std::string>> files;
  while (auto file = scan_engine_dir_for_restic(listing)) {
    if (!usable_engine_file(*file)) continue;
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
    if (!value.empty() && is_valid_utf8(value) && usable_engine_file(value)) return make_executable(value);
  }

  if (exe_path.has_parent_path()) {
    const fs::path exe_dir = exe_path.parent_path();
    if (const fs::path sibling = exe_dir / RESTIC_BARE_NAME; usable_engine_file(sibling)) {
      return make_executable(sibling);
    }
    for (const fs::path& engine_dir : install_tree_candidates(exe_dir, "resources/engines/restic/macos")) {
      bool listed = false;
      if (auto found = search_engine_dir(engine_dir, listed)) return make_executable(*found);
      // A folder that cannot be listed may still let a known name through.
      if (const fs::path fixed = engine_dir / RESTIC_BARE_NAME; !listed && usable_engine_file(fixed)) {
        return make_executable(fixed);
      }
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
