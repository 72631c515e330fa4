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

namespace {

constexpr int OPEN_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FolderId {
  dev_t dev;
  ino_t ino;
};

bool is_folder(const struct stat& st, const FolderId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

// One folder on the way down from the folder being emptied: its name in the
// folder above, which folder it was when it was opened, the names it held
// then, and whether anything inside had to stay.
struct Level {
  std::string name;
  FolderId id;
  std::vector<std::string> names;
  std::size_t next = 0;
  bool kept = false;
};

// Removes the name `name` inside `parent_fd` only while it still names the
// folder `id` (now empty): a folder someone put under that name meanwhile
// stays. Between the look and the removal a swap is still possible, but
// removing a folder removes an empty one only (the system refuses a folder
// that holds anything), so what another folder holds is never lost.
Status remove_name_of(int parent_fd, const std::string& name, const FolderId& id) {
  struct stat st;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_failure("stat", name, errno);
  if (!is_folder(st, id)) {
    return Error("remove " + name + ": the name no longer names the folder that was emptied", EBUSY);
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno_failure("remove", name, errno);
  return Status{};
}

// Closes what the walk opened itself; the caller's folder stays open.
class WalkFolder {
 public:
  explicit WalkFolder(int root_fd) : root_fd_(root_fd), fd_(root_fd) {}
  WalkFolder(const WalkFolder&) = delete;
  WalkFolder& operator=(const WalkFolder&) = delete;
  ~WalkFolder() { reset(root_fd_); }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ != root_fd_) ::close(fd_);
    fd_ = fd;
  }

 private:
  int root_fd_;
  int fd_;
};

}  // namespace

// The walk keeps the names of the folders it went down through in a list of
// its own instead of the call stack, and holds one folder open besides the
// caller's: a tree nested a hundred thousand levels deep needs neither a
// deep stack nor a descriptor per level. Going down opens each folder from
// the one above without following links; going back up opens ".." and checks
// it is the folder that was left, so a folder moved away meanwhile ends the
// walk with an error instead of turning it to another place.
Status remove_folder_contents(int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return Error(os_error_text(errno), errno);
  auto top_names = list_names(dir_fd);
  if (!top_names) return top_names.error();
  std::vector<Level> levels;
  levels.push_back(Level{"", FolderId{st.st_dev, st.st_ino}, std::move(*top_names)});
  WalkFolder here(dir_fd);
  Status first;
  auto keep = [&first, &levels](Status failed) {
    if (first.ok()) first = std::move(failed);
    levels.back().kept = true;
  };
  while (true) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      if (::fstatat(here.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) keep(errno_failure("stat", name, errno));
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(here.get(), name.c_str(), 0) != 0 && errno != ENOENT) keep(errno_failure("remove", name, errno));
        continue;
      }
      // O_NOFOLLOW: a folder swapped for a link after the look is refused
      // here instead of followed.
      const int child = ::openat(here.get(), name.c_str(), OPEN_FOLDER);
      if (child < 0 || ::fstat(child, &st) != 0) {
        keep(errno_failure("open", name, errno));
        if (child >= 0) ::close(child);
        continue;
      }
      auto names = list_names(child);
      if (!names) {
        keep(errno_failure("list", name, names.error().code));
        ::close(child);
        continue;
      }
      here.reset(child);
      levels.push_back(Level{name, FolderId{st.st_dev, st.st_ino}, std::move(*names)});
      continue;
    }
    if (levels.size() == 1) return first;
    Level done = std::move(levels.back());
    levels.pop_back();
    if (levels.size() == 1) {
      here.reset(dir_fd);
    } else {
      const int up = ::openat(here.get(), "..", OPEN_FOLDER);
      if (up < 0) return errno_failure("open the folder above", done.name, errno);
      here.reset(up);
      if (::fstat(up, &st) != 0 || !is_folder(st, levels.back().id)) {
        return Error("remove " + done.name + ": its folder was moved while it was being removed", EBUSY);
      }
    }
    if (done.kept) {
      levels.back().kept = true;
    } else if (Status removed = remove_name_of(here.get(), done.name, done.id); !removed.ok()) {
      keep(std::move(removed));
    }
  }
}

Status remove_opened_tree(int parent_fd, const std::string& name, int dir_fd) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return errno_failure("stat", name, errno);
  if (Status contents = remove_folder_contents(dir_fd); !contents.ok()) return contents;
  return remove_name_of(parent_fd, name, FolderId{st.st_dev, st.st_ino});
}

Status remove_tree_at(int parent_fd, const std::string& name) {
  const int fd = ::openat(parent_fd, name.c_str(), OPEN_FOLDER);
  if (fd < 0) return errno_failure("open", name, errno);
  Status removed = remove_opened_tree(parent_fd, name, fd);
  ::close(fd);
  return removed;
}

}  // namespace fenlatch_core::utils
