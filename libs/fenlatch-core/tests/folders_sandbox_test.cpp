// Removing folder trees on real folders: trees deeper than any path the
// system takes, on a thread with the small stack some systems give
// secondary threads and with few descriptors to spare, links that must not
// be followed, and a folder swapped under its name before its removal. Runs
// in the sandbox, whose fresh temporary folder takes along whatever a failed
// removal leaves behind.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "fenlatch_core/folders.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/sample_tree.hpp"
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

namespace {

// A name of exactly `length` characters, unique by `index`.
std::string long_name(std::size_t index, std::size_t length) {
  std::string name = "n" + std::to_string(index) + "-";
  name.resize(length, 'x');
  return name;
}

// A tree built for a walk: the files' bytes and how many folders it has,
// itself included.
struct Built {
  std::uint64_t bytes = 0;
  std::size_t folders = 1;
  std::size_t files = 0;

  // Adds the file `name` to the open folder `dir_fd`, of a length that
  // differs from file to file, so that a sum that skipped or repeated files
  // would not come out right by chance.
  bool file(int dir_fd, const std::string& name) {
    const std::uint64_t length = 1 + files % 509;
    UniqueFd file(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (file.get() < 0 || ::ftruncate(file.get(), static_cast<off_t>(length)) != 0) {
      ADD_FAILURE() << "file " << name << ": " << std::strerror(errno);
      return false;
    }
    ++files;
    bytes += length;
    return true;
  }

  // Adds `count` folders with names of `length` characters to the open
  // folder `dir_fd`, each holding one file.
  bool folders_with_a_file(int dir_fd, std::size_t count, std::size_t length) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = long_name(i, length);
      UniqueFd sub(::mkdirat(dir_fd, name.c_str(), 0755) == 0 ? ::openat(dir_fd, name.c_str(), OPEN_FOLDER) : -1);
      if (sub.get() < 0) {
        ADD_FAILURE() << "folder " << name << ": " << std::strerror(errno);
        return false;
      }
      ++folders;
      if (!file(sub.get(), "f")) return false;
    }
    return true;
  }

  static constexpr int OPEN_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
};

// Enough long names to take all the room the walk lists names in, and more
// levels than the walk keeps folders open part-read.
constexpr std::size_t WIDE = 16000;
constexpr std::size_t DEPTH = 200;
constexpr std::size_t PAST_THE_OPEN_ONES = 40;
constexpr std::size_t BOTTOM = 3000;

// Below the folder the walk goes into first in a folder of `top` folders
// (enough to fill the walk's room for names), `depth` levels each hold three
// folders with a file each and a file of their own; the chain goes on in the
// folder listed first, so that the level's other folders are still to be
// listed while the walk is below. The last level holds `bottom` folders
// besides.
bool build_nested_past_the_open_ones(int top_fd, Built& built, std::size_t depth, std::size_t bottom,
                                     std::size_t top = WIDE) {
  if (!built.folders_with_a_file(top_fd, top, 255)) return false;
  std::optional<UniqueFd> level;
  level.emplace(::openat(top_fd, fenlatch_test::first_folder_listed(top_fd).c_str(), Built::OPEN_FOLDER));
  for (std::size_t i = 0; i < depth; ++i) {
    if (level->get() < 0) {
      ADD_FAILURE() << "level " << i << ": " << std::strerror(errno);
      return false;
    }
    if (!built.folders_with_a_file(level->get(), 3, 20 + i % 200) || !built.file(level->get(), "own")) {
      return false;
    }
    const std::string next = fenlatch_test::first_folder_listed(level->get());
    level.emplace(::openat(level->get(), next.c_str(), Built::OPEN_FOLDER));
  }
  if (level->get() < 0) {
    ADD_FAILURE() << "bottom: " << std::strerror(errno);
    return false;
  }
  return built.folders_with_a_file(level->get(), bottom, 200);
}

// Empties the open folder `top_fd` (at `dir`) with `remove`, or else sizes
// it, and checks the outcome is whole: nothing left, or every byte of
// `built` counted once.
void empty_or_size(bool remove, int top_fd, const fs::path& dir, const Built& built) {
  if (remove) {
    const Status removed = fenlatch_core::utils::remove_folder_contents(top_fd);
    EXPECT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_TRUE(fs::is_empty(dir));
  } else {
    const auto size = fenlatch_core::utils::folder_size(top_fd);
    ASSERT_TRUE(size.ok()) << size.error().message;
    EXPECT_EQ(*size, built.bytes);
  }
}

}  // namespace

// Any local user may fill a cache folder with folders. However many there
// are, however long their names and however deep they are nested, each
// folder is read once, not once for each folder inside, when the tree is
// sized or emptied, and the size comes out whole: the walk keeps reading a
// folder where it left off, and once it keeps as many folders open
// part-read as it may, the folder it leaves is read to its end first. Trees
// with fewer folders than one read's window holds, with more, and with
// folders nested deeper than the walk keeps folders open part-read, each
// holding more folders than it has room to list once a wide folder above
// took the room, one of them ending in a wide folder.
TEST(FolderWalk, EachFolderOfAWideTreeIsReadOnceWhenSizedAndWhenEmptied) {
  FENLATCH_REQUIRE_SANDBOX();
  struct Tree {
    const char* what;
    std::function<bool(int top_fd, Built& built)> build;
    std::size_t reads_to_spare;
  } trees[] = {
      {"10 000 folders", [](int top_fd, Built& b) { return b.folders_with_a_file(top_fd, 10000, 200); }, 1},
      {"16 000 folders, more than one window",
       [](int top_fd, Built& b) { return b.folders_with_a_file(top_fd, WIDE, 255); }, 1},
      {"folders nested past the ones kept open",
       [](int top_fd, Built& b) { return build_nested_past_the_open_ones(top_fd, b, DEPTH, 0); }, 1},
      {"a wide folder below more part-read folders than are kept open",
       [](int top_fd, Built& b) {
         return build_nested_past_the_open_ones(top_fd, b, PAST_THE_OPEN_ONES, BOTTOM);
       },
       1},
  };
  for (const Tree& tree : trees) {
    for (const bool remove : {false, true}) {
      SCOPED_TRACE(std::string(tree.what) + (remove ? ", emptied" : ", sized"));
      fenlatch_test::TempDir dir;
      UniqueFd top = open_folder(dir.path());
      ASSERT_GE(top.get(), 0);
      Built built;
      ASSERT_TRUE(tree.build(top.get(), built));
      const std::uint64_t reads_before = fenlatch_core::utils::folder_reads_for_test();
      ASSERT_NO_FATAL_FAILURE(empty_or_size(remove, top.get(), dir.path(), built));
      const std::uint64_t reads = fenlatch_core::utils::folder_reads_for_test() - reads_before;
      EXPECT_GE(reads, built.folders);
      EXPECT_LE(reads, built.folders + tree.reads_to_spare) << "reads of " << built.folders << " folders";
    }
  }
}

// A folder the walk must leave part-read with no stream to spare for the
// folders inside it is read a batch at a time, each batch where the last
// one stopped, not to its end at once: however many folders it holds, the
// walk holds a bounded number of their names, and sizes and empties the
// tree whole. Shown with a small room for names (as the walk's own room of
// a few megabytes is to a folder of a million long names): the bottom
// folder holds more names than two rooms could.
TEST(FolderWalk, AHugeFolderBelowMorePartReadFoldersThanAreKeptOpenIsHeldABatchAtATime) {
  FENLATCH_REQUIRE_SANDBOX();
  constexpr std::size_t ROOM = 16 << 10;
  constexpr std::size_t TOP = 100;  // 255 characters each: more than ROOM
  constexpr std::size_t BOTTOM_NAMES = 5000;
  constexpr std::size_t SHORTEST_NAME = 20;
  // Two rooms of the shortest names, and three names on each level besides.
  constexpr std::size_t BOUND = 2 * ROOM / SHORTEST_NAME + 3 * (PAST_THE_OPEN_ONES + 2);
  static_assert(BOUND < BOTTOM_NAMES);
  struct Restore {
    ~Restore() { fenlatch_core::utils::set_folder_walk_window_for_test(0); }
  } restore;
  fenlatch_core::utils::set_folder_walk_window_for_test(ROOM);
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "emptied" : "sized");
    fenlatch_test::TempDir dir;
    UniqueFd top = open_folder(dir.path());
    ASSERT_GE(top.get(), 0);
    Built built;
    ASSERT_TRUE(build_nested_past_the_open_ones(top.get(), built, PAST_THE_OPEN_ONES, BOTTOM_NAMES, TOP));
    (void)fenlatch_core::utils::most_folder_names_held_for_test();
    const std::uint64_t reads_before = fenlatch_core::utils::folder_reads_for_test();
    ASSERT_NO_FATAL_FAILURE(empty_or_size(remove, top.get(), dir.path(), built));
    const std::size_t held = fenlatch_core::utils::most_folder_names_held_for_test();
    EXPECT_GT(held, 0U);
    EXPECT_LE(held, BOUND) << "names held at once, of " << built.folders << " folders";
    // A batch read on from where the last one stopped is no new read of
    // the folder from its start.
    const std::uint64_t reads = fenlatch_core::utils::folder_reads_for_test() - reads_before;
    EXPECT_EQ(reads, built.folders);
  }
}
