#include "fenlatch_core/program_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::utils {
namespace fs = std::filesystem;

uid_t program_file_owner() {
  struct stat st;
  const fs::path exe = process::current_exe_path();
  if (exe.empty() || ::stat(exe.c_str(), &st) != 0) return 0;
  return st.st_uid;
}

Status check_trusted_file_status(const struct stat& st, uid_t program_owner) {
  if (st.st_uid != 0 && st.st_uid != program_owner) {
    return Error("owned by user " + std::to_string(st.st_uid) + ", neither root nor user " +
                 std::to_string(program_owner) + " who owns this program");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error("writable by its group or by other users");
  return Status{};
}

namespace {

Status check_program_status(const struct stat& st, ExecuteBit execute) {
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (auto owned = check_trusted_file_status(st, program_file_owner()); !owned) return owned;
  if (execute == ExecuteBit::Required && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Error("not executable");
  }
  return Status{};
}

// Where the open file really lies: the system's name for the descriptor,
// or the name resolved through its links where the system gives none.
std::optional<fs::path> real_location(int fd, const fs::path& named) {
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') return fs::path(std::string(buf, n));
  std::error_code ec;
  fs::path resolved = fs::canonical(named, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The folders above the file by the file's own rule: a folder that another
// user may write lets that user put a file of theirs under the program's
// name, and whoever owns a folder may do so too. A shared folder with the
// sticky bit (the temporary folder) lets nobody replace a file of another.
Status check_program_folders(const fs::path& real, uid_t program_owner) {
  fs::path dir = real.parent_path();
  for (;;) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      const int err = errno;
      return Error("cannot be examined: its folder " + quote_debug(dir.native()) + ": " + os_error_text(err), err);
    }
    if (st.st_uid != 0 && st.st_uid != program_owner) {
      return Error("its folder " + quote_debug(dir.native()) + " is owned by user " + std::to_string(st.st_uid) +
                   ", neither root nor user " + std::to_string(program_owner) + " who owns this program");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return Error("its folder " + quote_debug(dir.native()) + " is writable by its group or by other users");
    }
    const fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return Status{};
}

#if defined(O_PATH)
constexpr int FOLDER_OPEN_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int FOLDER_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The folder of the file's real location, open, when the file's name there
// names the very file checked (`file`), not a link to it; else nothing.
UniqueFd program_folder(const fs::path& real, const struct stat& file) {
  const std::string name = real.filename().native();
  if (name.empty()) return UniqueFd();
  UniqueFd folder(::open(real.parent_path().c_str(), FOLDER_OPEN_FLAGS));
  struct stat named {};
  if (folder.get() < 0 || ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
  if (!S_ISREG(named.st_mode) || named.st_dev != file.st_dev || named.st_ino != file.st_ino) return UniqueFd();
  return folder;
}

std::mutex g_held_mutex;
std::map<std::string, std::shared_ptr<const CheckedProgram>>& held_programs() {
  static std::map<std::string, std::shared_ptr<const CheckedProgram>> held;
  return held;
}

}  // namespace

void hold_checked_program(CheckedProgram program) {
  const std::string key = program.path.native();
  auto held = std::make_shared<const CheckedProgram>(std::move(program));
  const std::lock_guard lock(g_held_mutex);
  held_programs()[key] = std::move(held);
}

std::shared_ptr<const CheckedProgram> held_program(const fs::path& path) {
  const std::lock_guard lock(g_held_mutex);
  const auto found = held_programs().find(path.native());
  return found == held_programs().end() ? nullptr : found->second;
}

Result<CheckedProgram> open_trusted_program(const fs::path& path, ExecuteBit execute) {
  // Not opened for writing, and without blocking on a fifo planted in its
  // place; the checks below are on the open file, not on the name.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    return Error("cannot be examined: " + os_error_text(err), err);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return Error("cannot be examined: " + os_error_text(err), err);
  }
  if (auto ok = check_program_status(st, execute); !ok) return ok.error();
  const auto real = real_location(fd.get(), path);
  if (!real) return Error("cannot be examined: its folder cannot be told");
  if (auto ok = check_program_folders(*real, program_file_owner()); !ok) return ok.error();
  UniqueFd folder = program_folder(*real, st);
  std::string name = folder.get() >= 0 ? real->filename().native() : std::string();
  return CheckedProgram{path, std::move(fd), std::move(folder), std::move(name)};
}

Status check_trusted_program_file(const fs::path& path, ExecuteBit execute) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Error("cannot be examined: " + os_error_text(err), err);
  }
  return check_program_status(st, execute);
}

std::vector<fs::path> install_tree_candidates(const fs::path& start, const fs::path& relative) {
  std::vector<fs::path> out;
  if (start.empty()) return out;
  fs::path current = start;
  for (;;) {
    out.push_back(current / relative);
    const fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) break;
    current = parent;
  }
  return out;
}

}  // namespace fenlatch_core::utils
