#include "fenlatch_core/program_trust.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fenlatch_core/process.hpp"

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

Status check_trusted_program_file(const fs::path& path, ExecuteBit execute) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return Error("cannot be examined: " + os_error_text(err), err);
  }
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (auto owned = check_trusted_file_status(st, program_file_owner()); !owned) return owned;
  if (execute == ExecuteBit::Required && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Error("not executable");
  }
  return Status{};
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
