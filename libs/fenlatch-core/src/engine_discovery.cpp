#include "fenlatch_core/engine_discovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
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

void say_passed_over(const fs::path& p, const std::string& why) {
  print_line("[Tidemark utils] Binary " + quote_debug(p.native()) + " is not trusted (" + why + "). Passing it over.");
}

// A file without any execute bit gets 0o755, on the open file itself.
void make_executable(const CheckedProgram& program) {
  struct stat st;
  if (::fstat(program.file.get(), &st) != 0 || (st.st_mode & 0111) != 0) return;
  print_line("[Tidemark utils] Binary " + quote_debug(program.path.native()) +
             " is not marked executable. Fixing permissions (chmod +x)...");
  int rc;
  do {
    rc = ::fchmod(program.file.get(), 0755);
  } while (rc != 0 && errno == EINTR);
}

// An existing file that the agent may run, opened once and checked on the
// open file: the engine runs with the agent's rights, so a file another user
// could have planted or rewritten is passed over (and said so), and the
// search goes on.
std::optional<CheckedProgram> open_engine_file(const fs::path& p) {
  if (!path_exists(p)) return std::nullopt;
  auto opened = open_trusted_program(p, ExecuteBit::NotRequired);
  if (!opened) {
    say_passed_over(p, opened.error().message);
    return std::nullopt;
  }
  make_executable(*opened);
  return std::move(*opened);
}

// `listed` tells whether the folder could be read (its files were then all
// looked at).
std::optional<CheckedProgram> search_engine_dir(const fs::path& dir, bool& listed) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  listed = !ec;
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::path, std::string>> files;
  while (auto file = scan_engine_dir_for_restic(listing)) {
    std::string name = file->filename().native();
    if (!is_valid_utf8(name)) name.clear();
    files.emplace_back(std::move(*file), std::move(name));
  }
  for (const auto& [path, name] : files) {
    if (!name.starts_with(PREFERRED_PREFIX)) continue;
    if (auto opened = open_engine_file(path)) return opened;
  }
  for (const auto& [path, name] : files) {
    if (name.starts_with(PREFERRED_PREFIX)) continue;
    if (name.find("restic") == std::string::npos && name.find("fenlatch") == std::string::npos) continue;
    if (auto opened = open_engine_file(path)) return opened;
  }
  return std::nullopt;
}

std::optional<CheckedProgram> open_restic_from(const fs::path& exe_path) {
  if (const char* env = std::getenv(RESTIC_BIN_ENV)) {
    const std::string value(env);
    if (!value.empty() && is_valid_utf8(value)) {
      if (auto opened = open_engine_file(value)) return opened;
    }
  }
  if (exe_path.has_parent_path()) {
    const fs::path exe_dir = exe_path.parent_path();
    if (auto opened = open_engine_file(exe_dir / RESTIC_BARE_NAME)) return opened;
    for (const fs::path& engine_dir : install_tree_candidates(exe_dir, "resources/engines/restic/macos")) {
      bool listed = false;
      if (auto found = search_engine_dir(engine_dir, listed)) return found;
      // A folder that cannot be listed may still let a known name through.
      if (!listed) {
        if (auto fixed = open_engine_file(engine_dir / RESTIC_BARE_NAME)) return fixed;
      }
    }
  }
  return std::nullopt;
}

// The last resort: the first "restic" on the search path that passes the
// same check as a bundled engine. Relative folders of the search path are
// skipped: they name whatever folder the agent happens to work in.
std::optional<CheckedProgram> open_restic_on_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && dir.front() == '/') {
      const fs::path candidate = fs::path(dir) / RESTIC_BARE_NAME;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) {
        auto opened = open_trusted_program(candidate, ExecuteBit::Required);
        if (opened) return std::move(*opened);
        say_passed_over(candidate, opened.error().message);
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The found engine's path, its open file held so that every start by that
// path runs the file that was checked.
fs::path hold_found(CheckedProgram program) {
  fs::path path = program.path;
  hold_checked_program(std::move(program));
  return path;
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
  if (auto opened = open_restic_from(exe_path)) return opened->path;
  return fs::path(RESTIC_BARE_NAME);
}

fs::path find_restic_executable() {
  if (auto opened = open_restic_from(process::current_exe_path())) return hold_found(std::move(*opened));
  return fs::path(RESTIC_BARE_NAME);
}

std::optional<fs::path> resolve_restic_executable() {
  if (auto opened = open_restic_from(process::current_exe_path())) return hold_found(std::move(*opened));
  if (auto opened = open_restic_on_path()) return hold_found(std::move(*opened));
  return std::nullopt;
}

}  // namespace fenlatch_core::utils
