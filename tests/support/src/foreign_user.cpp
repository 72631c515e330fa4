#include "fenlatch_test/foreign_user.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

::testing::AssertionResult is_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return ::testing::AssertionFailure() << dir << " is missing";
  if (!S_ISDIR(st.st_mode)) return ::testing::AssertionFailure() << dir << " is not a folder";
  if (st.st_uid != ::geteuid()) return ::testing::AssertionFailure() << dir << " belongs to user " << st.st_uid;
  if ((st.st_mode & 0777) != 0700) {
    return ::testing::AssertionFailure() << dir << " has mode " << std::oct << (st.st_mode & 0777);
  }
  return ::testing::AssertionSuccess();
}

namespace {

int flag_of(MoveLock lock) { return lock == MoveLock::Immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL; }

// The entry's flags through a descriptor of the entry itself; -1 when it
// cannot be opened or read.
int read_flags(const std::filesystem::path& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int flags = 0;
  if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return -1;
  return flags;
}

}  // namespace

::testing::AssertionResult set_move_lock(const std::filesystem::path& path, MoveLock lock) {
  int fd = -1;
  int flags = read_flags(path, fd);
  bool set = flags >= 0;
  if (set) {
    flags |= flag_of(lock);
    set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!set) return ::testing::AssertionFailure() << "cannot lock " << path << ": " << std::strerror(err);
  return ::testing::AssertionSuccess();
}

bool has_move_lock(const std::filesystem::path& path, MoveLock lock) {
  int fd = -1;
  const int flags = read_flags(path, fd);
  if (fd >= 0) ::close(fd);
  return flags >= 0 && (flags & flag_of(lock)) != 0;
}

void clear_move_locks(const std::filesystem::path& path) {
  int fd = -1;
  int flags = read_flags(path, fd);
  if (flags >= 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
}

bool run_as_user(uid_t user, gid_t group, const std::function<void()>& work) {
  bool acting = false;
  std::thread thread([&] {
    // As in ForeignFolderLoop::run: the group first, while the superuser's
    // right to change it is still held; a second call tells whether it took.
    ::setfsgid(group);
    ::setfsuid(user);
    acting = static_cast<uid_t>(::setfsuid(user)) == user && static_cast<gid_t>(::setfsgid(group)) == group;
    if (acting) work();
  });
  thread.join();
  return acting;
}

ForeignFolderLoop::ForeignFolderLoop(std::filesystem::path path, bool churn, uid_t user)
    : path_(std::move(path)), churn_(churn), user_(user) {
  thread_ = std::thread([this, user] { run(user); });
  (void)wait_until([&] { return state_.load() != 0; });
  acting_ = state_.load() == 1;
}

ForeignFolderLoop::~ForeignFolderLoop() {
  stop_ = true;
  thread_.join();
}

bool ForeignFolderLoop::stands() const {
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user_;
}

void ForeignFolderLoop::run(uid_t user) {
  // Both calls act on this thread alone (they are plain system calls, not
  // spread over the process like setuid), and the second one drops the
  // superuser's file rights with it. Each answers with the id before it, so
  // a second call tells whether the first one took.
  ::setfsgid(user);
  ::setfsuid(user);
  if (static_cast<uid_t>(::setfsuid(user)) != user || static_cast<gid_t>(::setfsgid(user)) != user) {
    state_ = -1;
    return;
  }
  state_ = 1;
  while (!stop_.load(std::memory_order_relaxed)) {
    if (::mkdir(path_.c_str(), 0777) != 0) continue;
    // The umask would otherwise keep others out of it.
    ::chmod(path_.c_str(), 0777);
    if (churn_) ::rmdir(path_.c_str());
  }
}

}  // namespace fenlatch_test
