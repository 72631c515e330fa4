// The single-instance lock under the temporary directory, in the sandbox.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <functional>
#include <vector>

#include "fenlatch_core/instance_guard.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/foreign_user.hpp"
#include "fenlatch_test/support.hpp"

namespace instance_guard = fenlatch_core::instance_guard;
namespace fs = std::filesystem;

namespace {
struct InstanceGuard : ::testing::Test {
  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }
  fs::path lock = "/tmp/fenlatch/snapwright.pid";
};
}  // namespace

TEST_F(InstanceGuard, WritesPidAndRemovesFileOnDrop) {
  {
    auto g = instance_guard::SingleInstanceGuard::acquire("snapwright");
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->lock_path(), lock);
    EXPECT_EQ(fenlatch_test::read_file(lock), std::to_string(::getpid()));
  }
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(InstanceGuard, AHolderOfTheLockBlocksWithThePidItWrote) {
  // A live process of ours that is not this one and holds the lock: it
  // waits on the lock file's kernel lock the way a running instance does.
  fs::create_directories(lock.parent_path());
  fenlatch_test::write_file(lock, "");
  fenlatch_core::process::SpawnOptions hold;
  // The lock stays with "flock" itself (not with its command), and both go
  // together with their group.
  hold.argv = {"flock", "--exclusive", "--close", lock.string(), "sleep", "30"};
  hold.new_process_group = true;
  auto holder = fenlatch_core::process::spawn(hold);
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  const pid_t child = holder->pid();
  // Whether some process holds the lock file's kernel lock.
  auto held = [&] {
    auto probe = fenlatch_core::process::run_capture({{"flock", "--nonblock", lock.string(), "true"}});
    return probe.ok() && !probe->status.success();
  };
  ASSERT_TRUE(fenlatch_test::wait_until(held));
  for (const std::string& text : {std::to_string(child), " " + std::to_string(child) + "\n",
                                 "+" + std::to_string(child)}) {
    fenlatch_test::write_file(lock, text);
    auto g = instance_guard::SingleInstanceGuard::acquire("snapwright");
    ASSERT_FALSE(g.ok()) << "lock text: " << text;
    EXPECT_EQ(g.error().message, "Secondary instance of 'snapwright' blocked: process PID " +
                                     std::to_string(child) + " is currently running.");
    EXPECT_EQ(fenlatch_test::read_file(lock), text) << "a refused start must not touch the lock";
  }
  // In the same process, too: a second guard while the first lives.
  // "flock"'s command may still share the lock until it has run far enough
  // to close it, so the holder is gone only once the lock is free: reaping
  // "flock" alone does not wait for the rest of its group to die.
  holder->kill_and_reap();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return !held(); }));
  auto first = instance_guard::SingleInstanceGuard::acquire("snapwright");
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = instance_guard::SingleInstanceGuard::acquire("snapwright");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "Secondary instance of 'snapwright' blocked: process PID " +
                                        std::to_string(::getpid()) + " is currently running.");
}

TEST_F(InstanceGuard, AFileNamingALiveProcessThatHoldsNoLockIsTakenOver) {
  // Neither the first process nor an unrelated live one of ours holds the
  // lock just because the file names it.
  auto sleeper = fenlatch_core::process::spawn({{"sleep", "30"}});
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().message;
  fs::create_directories(lock.parent_path());
  for (const std::string& text : {std::string("1"), std::to_string(sleeper->pid())}) {
    fenlatch_test::write_file(lock, text);
    auto g = instance_guard::SingleInstanceGuard::acquire("snapwright");
    ASSERT_TRUE(g.ok()) << "lock text: " << text << " -> " << g.error().message;
    EXPECT_EQ(fenlatch_test::read_file(lock), std::to_string(::getpid()));
  }
}

// Whatever stands at the lock folder's place and is not the private folder
// this program makes goes aside intact, whoever owns it: the guard then
// holds its lock in a fresh folder of its own.
TEST_F(InstanceGuard, AnythingButOurPrivateFolderAtItsPlaceIsMovedAsideIntact) {
  constexpr uid_t OTHER = 65534;
  constexpr uid_t USER = 1000;
  const fs::path dir = lock.parent_path();
  const fs::path roots_file = "/tmp/roots-file";
  auto moved_aside = [] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator("/tmp")) {
      if (e.path().filename().string().rfind("fenlatch.foreign-", 0) == 0) out.push_back(e.path());
    }
    return out;
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    // What the one entry moved aside must be.
    std::function<void(const fs::path&)> intact;
  };
  const Case cases[] = {
      {"a folder of another user with a lock naming pid 1",
       [&] {
         fs::create_directories(dir);
         fenlatch_test::write_file(lock, "1");
         ASSERT_EQ(::chown(lock.c_str(), OTHER, OTHER), 0);
         ASSERT_EQ(::chown(dir.c_str(), OTHER, OTHER), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       [&](const fs::path& aside) { EXPECT_EQ(fenlatch_test::read_file(aside / "snapwright.pid"), "1"); }},
      {"a folder of another user closed to others",
       [&] {
         fs::create_directories(dir);
         ASSERT_EQ(::chown(dir.c_str(), OTHER, OTHER), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
       },
       [&](const fs::path& aside) {
         struct stat st {};
         ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, OTHER);
       }},
      {"a link of another user in the folder's place",
       [&] {
         fs::create_directories("/tmp/elsewhere");
         fs::create_symlink("/tmp/elsewhere", dir);
         ASSERT_EQ(::lchown(dir.c_str(), OTHER, OTHER), 0);
       },
       [&](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside), "/tmp/elsewhere"); }},
      {"a folder of ours that others may write",
       [&] {
         fs::create_directories(dir);
         fenlatch_test::write_file(dir / "planted", "theirs");
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       [&](const fs::path& aside) { EXPECT_EQ(fenlatch_test::read_file(aside / "planted"), "theirs"); }},
      // A hard link has the owner of the file it names: any user may put
      // one of a file of ours (the superuser's, here) in the folder's place.
      {"a hard link to a file of ours",
       [&] {
         fenlatch_test::write_file(roots_file, "root's own");
         ASSERT_EQ(::link(roots_file.c_str(), dir.c_str()), 0);
       },
       [&](const fs::path& aside) {
         struct stat a {}, r {};
         ASSERT_EQ(::lstat(aside.c_str(), &a), 0);
         ASSERT_EQ(::lstat(roots_file.c_str(), &r), 0);
         EXPECT_EQ(a.st_ino, r.st_ino);
         EXPECT_EQ(r.st_nlink, 2u);
         EXPECT_EQ(fenlatch_test::read_file(roots_file), "root's own");
       }},
      {"a plain file of ours",
       [&] { fenlatch_test::write_file(dir, "a file"); },
       [&](const fs::path& aside) { EXPECT_EQ(fenlatch_test::read_file(aside), "a file"); }},
  };
  // What another user locked against moving (nobody, root included, can
  // rename it while the flag is set) goes aside too, and keeps its flag.
  using fenlatch_test::MoveLock;
  const std::pair<const char*, MoveLock> locks[] = {{"immutable", MoveLock::Immutable},
                                                   {"append-only", MoveLock::AppendOnly}};
  std::vector<Case> locked;
  for (const auto& [word, flag] : locks) {
    locked.push_back({word,
                      [&, flag = flag] {
                        fs::create_directories(dir);
                        fenlatch_test::write_file(dir / "theirs", "theirs");
                        ASSERT_EQ(::chown(dir.c_str(), USER, USER), 0);
                        ASSERT_TRUE(fenlatch_test::set_move_lock(dir, flag));
                      },
                      [&, flag = flag](const fs::path& aside) {
                        EXPECT_TRUE(fenlatch_test::has_move_lock(aside, flag));
                        EXPECT_EQ(fenlatch_test::read_file(aside / "theirs"), "theirs");
                      }});
    locked.push_back({word,
                      [&, flag = flag] {
                        fenlatch_test::write_file(dir, "a file of theirs");
                        ASSERT_EQ(::chown(dir.c_str(), USER, USER), 0);
                        ASSERT_TRUE(fenlatch_test::set_move_lock(dir, flag));
                      },
                      [&, flag = flag](const fs::path& aside) {
                        EXPECT_TRUE(fenlatch_test::has_move_lock(aside, flag));
                        EXPECT_EQ(fenlatch_test::read_file(aside), "a file of theirs");
                      }});
  }
  std::vector<const Case*> all;
  for (const auto& c : cases) all.push_back(&c);
  for (const auto& c : locked) all.push_back(&c);
  for (std::size_t n = 0; n < all.size(); ++n) {
    const Case& c = *all[n];
    SCOPED_TRACE(std::string(c.what) + (n >= std::size(cases) ? (n % 2 == 0 ? " folder" : " file") : ""));
    c.plant();
    {
      auto g = instance_guard::SingleInstanceGuard::acquire("snapwright");
      ASSERT_TRUE(g.ok()) << g.error().message;
      EXPECT_TRUE(fenlatch_test::is_private_folder(dir));
      EXPECT_EQ(fenlatch_test::read_file(lock), std::to_string(::getpid()));
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "nothing planted in ours";
      const auto aside = moved_aside();
      ASSERT_EQ(aside.size(), 1u);
      c.intact(aside[0]);
    }
    EXPECT_FALSE(fs::exists(fs::path("/tmp/elsewhere") / "snapwright.pid"));
    std::error_code ec;
    for (const auto& p : moved_aside()) {
      fenlatch_test::clear_move_locks(p);
      fs::remove_all(p, ec);
    }
    for (const auto& p : {dir, roots_file, fs::path("/tmp/elsewhere")}) fs::remove_all(p, ec);
  }
}

// Another user who re-creates the folder in a loop from before the start
// (or keeps making and removing it) never keeps the guard out: each start
// holds its lock in its own private folder, and the folders of theirs it
// found go aside.
TEST_F(InstanceGuard, AFolderReCreatedInALoopByAnotherUserNeverStopsTheStart) {
  const fs::path dir = lock.parent_path();
  for (const bool churn : {false, true}) {
    SCOPED_TRACE(churn ? "made and removed in a loop" : "re-created in a loop");
    fenlatch_test::ForeignFolderLoop loop(dir, churn);
    ASSERT_TRUE(loop.acting());
    for (int start = 0; start < 10; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      // Theirs stands there before the start.
      ASSERT_TRUE(fenlatch_test::wait_until([&] { return loop.stands(); }));
      {
        auto g = instance_guard::SingleInstanceGuard::acquire("snapwright");
        ASSERT_TRUE(g.ok()) << g.error().message;
        EXPECT_TRUE(fenlatch_test::is_private_folder(dir));
        EXPECT_EQ(fenlatch_test::read_file(lock), std::to_string(::getpid()));
      }
      std::error_code ec;
      fs::remove_all(dir, ec);  // the next start finds theirs again
    }
  }
  std::error_code ec;
  std::vector<fs::path> theirs;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    const auto name = e.path().filename().string();
    if (name.rfind("fenlatch.", 0) == 0) {
      EXPECT_EQ(name.rfind("fenlatch.foreign-", 0), 0u) << "nothing of ours left over: " << name;
      theirs.push_back(e.path());
    }
  }
  // What the loop planted and the starts moved aside goes with the case, so
  // that the cases after it find the temporary folder as they expect it.
  for (const auto& p : theirs) fs::remove_all(p, ec);
  fs::remove_all(dir, ec);
}

TEST_F(InstanceGuard, StaleLockTextsAreReplaced) {
  auto gone = fenlatch_core::process::spawn({{"true"}});
  ASSERT_TRUE(gone.ok()) << gone.error().message;
  const pid_t dead = gone->pid();
  ASSERT_TRUE(gone->wait().ok());
  fs::create_directories(lock.parent_path());
  for (const std::string& text : {std::string("garbage"), std::string(""), std::to_string(dead),
                                 std::string("0"), std::string("-5"), std::string("99999999999"),
                                 std::string("\xff\xfe")}) {
    fenlatch_test::write_file(lock, text);
    auto g = instance_guard::SingleInstanceGuard::acquire("snapwright");
    ASSERT_TRUE(g.ok()) << "lock text: " << text << " -> " << g.error().message;
    EXPECT_EQ(fenlatch_test::read_file(lock), std::to_string(::getpid()));
  }
}

TEST_F(InstanceGuard, PlantedSymlinkIsNotFollowed) {
  fs::create_directories(lock.parent_path());
  fenlatch_test::write_file("/tmp/victim", "precious");
  fs::create_symlink("/tmp/victim", lock);
  auto g = instance_guard::SingleInstanceGuard::acquire("snapwright");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message.rfind("Failed to write PID lockfile for 'snapwright': ", 0), 0u)
      << g.error().message;
  EXPECT_EQ(fenlatch_test::read_file("/tmp/victim"), "precious");
}

TEST_F(InstanceGuard, UnwritableLockDirectoryIsReported) {
  // A temporary folder that is a file: no lock folder can be made in it.
  fenlatch_test::write_file("/tmp/a-file", "a file, not a folder");
  fenlatch_test::ScopedEnv tmpdir("TMPDIR", "/tmp/a-file");
  auto g = instance_guard::SingleInstanceGuard::acquire("overseer");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message.rfind("Failed to write PID lockfile for 'overseer': ", 0), 0u);
}

TEST_F(InstanceGuard, LockDirectoryFollowsTmpdir) {
  fenlatch_test::ScopedEnv tmpdir("TMPDIR", "/tmp/other/");
  EXPECT_EQ(instance_guard::lock_dir(), fs::path("/tmp/other/fenlatch"));
  auto g = instance_guard::SingleInstanceGuard::acquire("x");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(fs::exists("/tmp/other/fenlatch/x.pid"));
}

TEST_F(InstanceGuard, PlantedAsideNamesNeverStopTheStart) {
  // Whatever sits under names a planter could predict (this process's id and
  // a small counter), the foreign folder goes aside to a name of its own and
  // nothing planted is replaced or touched.
  constexpr uid_t OTHER = 65534;
  const fs::path dir = lock.parent_path();
  fs::create_directories(dir);
  fenlatch_test::write_file(lock, "1");
  fenlatch_test::write_file(dir / "evidence", "theirs");
  ASSERT_EQ(::chown(dir.c_str(), OTHER, OTHER), 0);
  std::vector<fs::path> planted;
  for (int n = 0; n < 64; ++n) {
    const fs::path name = "/tmp/fenlatch.foreign-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    switch (n % 3) {
      case 0:  // an empty folder, which a plain rename would replace
        fs::create_directory(name);
        break;
      case 1:  // a folder with content
        fs::create_directory(name);
        fenlatch_test::write_file(name / "keep", "planted");
        break;
      default:  // a file
        fenlatch_test::write_file(name, "planted");
        break;
    }
    ASSERT_EQ(::lchown(name.c_str(), OTHER, OTHER), 0);
    planted.push_back(name);
  }
  {
    auto g = instance_guard::SingleInstanceGuard::acquire("snapwright");
    ASSERT_TRUE(g.ok()) << g.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(fenlatch_test::read_file(lock), std::to_string(::getpid()));
  }
  for (std::size_t n = 0; n < planted.size(); ++n) {
    SCOPED_TRACE(planted[n].string());
    struct stat st {};
    ASSERT_EQ(::lstat(planted[n].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, OTHER);
    if (n % 3 == 0) {
      EXPECT_TRUE(fs::is_empty(planted[n]));
    } else if (n % 3 == 1) {
      EXPECT_EQ(fenlatch_test::read_file(planted[n] / "keep"), "planted");
    } else {
      EXPECT_EQ(fenlatch_test::read_file(planted[n]), "planted");
    }
  }
  // The foreign folder itself is kept, whole, under one fresh name.
  std::vector<fs::path> moved;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    if (e.path().filename().string().rfind("fenlatch.foreign-", 0) != 0) continue;
    if (std::find(planted.begin(), planted.end(), e.path()) == planted.end()) moved.push_back(e.path());
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(fenlatch_test::read_file(moved[0] / "evidence"), "theirs");
  EXPECT_EQ(fenlatch_test::read_file(moved[0] / "snapwright.pid"), "1");
}
