// Removing folder trees on real folders: trees deeper than any path the
// system takes, on a thread with the small stack some systems give
// secondary threads and with few descriptors to spare, links that must not
// be followed, and a folder swapped under its name before its removal. Runs
// in the sandbox, whose fresh temporary folder takes along whatever a failed
// removal leaves behind.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "fenlatch_core/folders.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
using fenlatch_core::Status;
using fenlatch_core::utils::UniqueFd;

namespace {

// The stack the platform the product ships on gives a secondary thread.
constexpr std::size_t SMALL_STACK = 512 * 1024;
// Far deeper than a path can name, as a local user makes in a second.
constexpr std::size_t CHAIN_DEPTH = 100000;

UniqueFd open_folder(const fs::path& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Runs `work` on a thread of its own with a stack of SMALL_STACK bytes and
// waits for it.
void on_small_stack(std::function<void()> work) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, SMALL_STACK), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, body, &work), 0);
  ::pthread_attr_destroy(&attr);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

// Lowers this process's descriptor limit for the life of the object.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t limit) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

}  // namespace

// Each case runs on a small stack; one of them also with few descriptors,
// the other with the process's own limit, so that neither a descriptor per
// level nor a stack frame per level goes unnoticed.
TEST(FolderRemoval, AChainDeeperThanAnyPathGoesOnASmallStackWithFewDescriptors) {
  FENLATCH_REQUIRE_SANDBOX();
  struct Case {
    const char* what;
    // Removes the chain below `holder`; `holder` stays.
    std::function<Status(int holder_fd)> remove;
    std::optional<rlim_t> descriptors;
  } cases[] = {
      {"the contents of the folder holding it, 64 descriptors",
       [](int holder_fd) { return fenlatch_core::utils::remove_folder_contents(holder_fd); }, 64},
      {"its top folder by name, the process's own descriptor limit",
       [](int holder_fd) { return fenlatch_core::utils::remove_tree_at(holder_fd, "d"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fenlatch_test::TempDir dir;
    fenlatch_test::make_folder_chain(dir.path(), CHAIN_DEPTH);
    ASSERT_FALSE(HasFatalFailure());
    UniqueFd holder = open_folder(dir.path());
    ASSERT_GE(holder.get(), 0);
    Status removed;
    {
      std::optional<FewDescriptors> few;
      if (c.descriptors) few.emplace(*c.descriptors);
      on_small_stack([&] { removed = c.remove(holder.get()); });
    }
    EXPECT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(FolderRemoval, ATreeGoesWholeAndALinkInsideGoesWithoutWhatItNames) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "folder");
  fenlatch_test::write_file(outside / "folder" / "keep.txt", "keep");
  fenlatch_test::write_file(outside / "file.txt", "file");
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  fs::create_directories(tree / "empty");
  fenlatch_test::write_file(tree / "top.txt", "top");
  fenlatch_test::write_file(tree / "a" / "b" / "c" / "deep.txt", "deep");
  fs::create_directory_symlink(outside / "folder", tree / "a" / "to-folder");
  fs::create_symlink(outside / "file.txt", tree / "a" / "b" / "to-file");
  UniqueFd holder = open_folder(dir.path());
  ASSERT_GE(holder.get(), 0);

  const Status removed = fenlatch_core::utils::remove_tree_at(holder.get(), "tree");
  EXPECT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(fenlatch_test::read_file(outside / "folder" / "keep.txt"), "keep");
  EXPECT_EQ(fenlatch_test::read_file(outside / "file.txt"), "file");
  // A link where the folder was is refused, not followed.
  fs::create_directory_symlink(outside, tree);
  EXPECT_FALSE(fenlatch_core::utils::remove_tree_at(holder.get(), "tree").ok());
  EXPECT_EQ(fenlatch_test::read_file(outside / "folder" / "keep.txt"), "keep");
}

// The folder opened for removal is swapped under its name for another
// before the removal: the opened one is emptied, the one now under the
// name keeps everything it holds, and the removal says it did not finish.
TEST(FolderRemoval, ANameThatNoLongerNamesTheOpenedFolderIsLeftAlone) {
  FENLATCH_REQUIRE_SANDBOX();
  for (const fenlatch_test::FolderSwap& c : fenlatch_test::folder_swaps()) {
    SCOPED_TRACE(c.what);
    fenlatch_test::TempDir dir;
    fs::create_directories(dir / "judged" / "inner");
    fenlatch_test::write_file(dir / "judged" / "inner" / "cached", "cache");
    fs::create_directories(dir / "precious" / "sub");
    fenlatch_test::write_file(dir / "precious" / "sub" / "owned-by-root", "keep");
    UniqueFd holder = open_folder(dir.path());
    UniqueFd judged = open_folder(dir / "judged");
    ASSERT_GE(judged.get(), 0);
    fs::rename(dir / "judged", dir / "aside");
    c.put(dir / "judged", dir / "precious");

    const Status removed = fenlatch_core::utils::remove_opened_tree(holder.get(), "judged", judged.get());
    EXPECT_FALSE(removed.ok());
    if (!removed.ok()) {
      EXPECT_EQ(removed.error().message, "remove judged: the name no longer names the folder that was emptied");
    }
    EXPECT_EQ(fenlatch_test::read_file(dir / "judged" / "sub" / "owned-by-root"), "keep");
    EXPECT_TRUE(fs::is_empty(dir / "aside"));
  }
}
