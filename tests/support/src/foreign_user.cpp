#include "fenlatch_test/foreign_user.hpp"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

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
