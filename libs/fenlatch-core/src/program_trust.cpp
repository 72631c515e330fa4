#include "fenlatch_core/program_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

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

}  // namespace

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
  return CheckedProgram{path, std::move(fd)};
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
