#pragma once
// Another local user at work in the shared temporary folder, for tests of
// what such a user can do to a program's fixed paths.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace fenlatch_test {

// A user of this machine other than the one the tests run as.
inline constexpr uid_t NOBODY = 65534;

// Success when `dir` is a real folder (no link) of this process's user that
// nobody else may enter (mode 0700); else what it is instead.
::testing::AssertionResult is_private_folder(const std::filesystem::path& dir);

// The user the desktop app runs as in the sandbox cases: the logged-in user,
// a member of the databases' folder's group (made that folder's group by the
// case), whose files there are its own with its own group.
inline constexpr uid_t APP_USER = 1000;

// Runs `work` on a thread of this process that acts on the file system as
// `user` with group `group` (its file-system ids only, and with them none of
// the superuser's file rights), and waits for it; false, without running
// `work`, when the thread could not take those ids.
bool run_as_user(uid_t user, gid_t group, const std::function<void()>& work);

// The flags with which an owner locks an entry of theirs against moving
// and removal: immutable, or append-only. Set here with the superuser's
// right (the stand-in for the user flags any owner may set on their own
// entry elsewhere); while one is set nobody can rename the entry.
enum class MoveLock { Immutable, AppendOnly };
// Sets the flag on `path` itself; a failure says why.
::testing::AssertionResult set_move_lock(const std::filesystem::path& path, MoveLock lock);
// Whether `path` carries that flag now.
bool has_move_lock(const std::filesystem::path& path, MoveLock lock);
// Clears both flags on `path` (missing or unflagged: nothing to do), so
// that a case can remove what it planted.
void clear_move_locks(const std::filesystem::path& path);

// Another user re-creating a folder (mode 0777) at `path` in a tight loop,
// from a thread of this process that acts on the file system as that user
// (its own file-system user and group ids, and with them none of the
// superuser's file rights): whatever moves or removes the folder finds a
// new one of theirs there at once, unless something of its own owner stands
// at the name. With `churn`, the loop also removes each folder it made
// again, so that the name keeps flipping between empty and taken.
// The loop stops when the object is dropped.
class ForeignFolderLoop {
 public:
  explicit ForeignFolderLoop(std::filesystem::path path, bool churn = false, uid_t user = NOBODY);
  ~ForeignFolderLoop();
  ForeignFolderLoop(const ForeignFolderLoop&) = delete;
  ForeignFolderLoop& operator=(const ForeignFolderLoop&) = delete;

  // True once the thread acts as the other user; false when it could not.
  bool acting() const { return acting_; }
  // True when a folder of theirs stands at the path now.
  bool stands() const;

 private:
  void run(uid_t user);
  std::filesystem::path path_;
  bool churn_;
  uid_t user_;
  bool acting_ = false;
  std::atomic<int> state_{0};  // 0 starting, 1 acting, -1 failed
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fenlatch_test
