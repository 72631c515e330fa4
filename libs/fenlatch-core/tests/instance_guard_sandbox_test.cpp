// The single-instance lock under the temporary directory, in the sandbox.
#include <unistd.h>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/support.hpp"

namespace utils = fenlatch_core::utils;
namespace fs = std::filesystem;

namespace {
struct InstanceGuard : ::testing::Test {
  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }
  fs::path lock = "/tmp/fenlatch/snapwright.pid";
};
}  // namespace

TEST_F(InstanceGuard, WritesPidAndRemovesFileOnDrop) {
  {
    auto g = utils::SingleInstanceGuard::acquire("snapwright");
    ASSERT_TRUE(g.ok()) << g.error().message;
    EXPECT_EQ(g->lock_path(), lock);
    EXPECT_EQ(fenlatch_test::read_file(lock), std::to_string(::getpid()));
  }
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(InstanceGuard, LiveOwnerBlocksWithItsPid) {
  // A live process of ours that is not this one.
  auto sleeper = fenlatch_core::process::spawn({{"sleep", "30"}});
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().message;
  const pid_t child = sleeper->pid();
  fs::create_directories(lock.parent_path());
  for (const std::string& text : {std::to_string(child), " " + std::to_string(child) + "\n",
                                 "+" + std::to_string(child)}) {
    fenlatch_test::write_file(lock, text);
    auto g = utils::SingleInstanceGuard::acquire("snapwright");
    ASSERT_FALSE(g.ok()) << "lock text: " << text;
    EXPECT_EQ(g.error().message, "Secondary instance of 'snapwright' blocked: process PID " +
                                     std::to_string(child) + " is currently running.");
    EXPECT_EQ(fenlatch_test::read_file(lock), text) << "a refused start must not touch the lock";
  }
  sleeper->kill_and_reap();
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
    auto g = utils::SingleInstanceGuard::acquire("snapwright");
    ASSERT_TRUE(g.ok()) << "lock text: " << text << " -> " << g.error().message;
    EXPECT_EQ(fenlatch_test::read_file(lock), std::to_string(::getpid()));
  }
}

TEST_F(InstanceGuard, PlantedSymlinkIsNotFollowed) {
  fs::create_directories(lock.parent_path());
  fenlatch_test::write_file("/tmp/victim", "precious");
  fs::create_symlink("/tmp/victim", lock);
  auto g = utils::SingleInstanceGuard::acquire("snapwright");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message.rfind("Failed to write PID lockfile for 'snapwright': ", 0), 0u)
      << g.error().message;
  EXPECT_EQ(fenlatch_test::read_file("/tmp/victim"), "precious");
}

TEST_F(InstanceGuard, UnwritableLockDirectoryIsReported) {
  fenlatch_test::write_file("/tmp/fenlatch", "a file, not a folder");
  auto g = utils::SingleInstanceGuard::acquire("overseer");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message.rfind("Failed to write PID lockfile for 'overseer': ", 0), 0u);
}

TEST_F(InstanceGuard, LockDirectoryFollowsTmpdir) {
  fenlatch_test::ScopedEnv tmpdir("TMPDIR", "/tmp/other/");
  EXPECT_EQ(utils::lock_dir(), fs::path("/tmp/other/fenlatch"));
  auto g = utils::SingleInstanceGuard::acquire("x");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(fs::exists("/tmp/other/fenlatch/x.pid"));
}
