#include "fenlatch_core/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace fenlatch_core::utils {
namespace fs = std::filesystem;

namespace {
constexpr mode_t PARENT_MODE = 0755;
}

bool set_folder_mode_no_follow(const fs::path& dir, unsigned mode) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::fchmod(fd, static_cast<mode_t>(mode));
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

Status create_folder_with_mode(const fs::path& dir, unsigned mode) {
  const fs::path parent = dir.parent_path();
  struct stat st;
  if (!parent.empty() && parent != dir && ::stat(parent.c_str(), &st) != 0) {
    (void)create_folder_with_mode(parent, PARENT_MODE);
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    const int err = errno;
    return Error(std::strerror(err), err);
  }
  set_folder_mode_no_follow(dir, mode);
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("not a folder: " + dir.string());
  return {};
}

namespace {

Error errno_failure(const char* what, const std::string& name, int err) {
  return Error(std::string(what) + " " + name + ": " + os_error_text(err), err);
}

// The names in the folder, "." and ".." left out; read before anything is
// removed, so the listing never sees its own removals.
Result<std::vector<std::string>> list_names(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error(os_error_text(errno), errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return Error(os_error_text(err), err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Error(os_error_text(err), err);
  return names;
}

}  // namespace

Status remove_folder_contents(int dir_fd) {
  auto names = list_names(dir_fd);
  if (!names) return names.error();
  Status first;
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && first.ok()) first = errno_failure("stat", name, errno);
      continue;
    }
    Status done;
    if (S_ISDIR(st.st_mode)) {
      done = remove_tree_at(dir_fd, name);
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      done = errno_failure("remove", name, errno);
    }
    if (!done.ok() && first.ok()) first = done;
  }
  return first;
}

Status remove_tree_at(int parent_fd, const std::string& name) {
  // O_NOFOLLOW: a folder swapped for a link after the caller looked is
  // refused here instead of followed.
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_failure("open", name, errno);
  Status contents = remove_folder_contents(fd);
  ::close(fd);
  if (!contents.ok()) return contents;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno_failure("remove", name, errno);
  return Status{};
}

}  // namespace fenlatch_core::utils
