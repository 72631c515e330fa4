#include "fenlatch_core/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace fenlatch_core::utils
