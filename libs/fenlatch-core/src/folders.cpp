#include "fenlatch_core/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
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

constexpr int OPEN_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FolderId {
  dev_t dev;
  ino_t ino;
};

bool is_folder(const struct stat& st, const FolderId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

// What the folders on the walk's way that are still being read may hold,
// all together, of the names of folders inside them they have read but not
// gone into yet (a name costs its length and a little besides). Files are
// dealt with as they are read and never held.
constexpr std::size_t WINDOW_BYTES = 4 << 20;
constexpr std::size_t NAME_COST = 40;
// How many folders the walk keeps open being read at once, the one it is in
// included, so that it reads on where it stopped when it comes back to
// them. A folder left for one inside it when none is to spare is closed at
// the place it was read up to and opened there again when the walk comes
// back (where the file system keeps places, below), or else read to its end
// first and its remaining folder names held, as fts holds every folder's
// listing: no name is ever read twice.
constexpr std::size_t MAX_STREAMS = 32;
// What a folder opened again at its place reads at least, whatever room
// the folders above leave: each opening costs a system buffer's worth of
// reading, so a few names per opening would make a huge folder slow.
constexpr std::size_t REOPENED_BYTES = 256 << 10;

std::atomic<std::uint64_t> folder_reads{0};
std::atomic<std::size_t> window_limit{WINDOW_BYTES};
std::atomic<std::size_t> most_names_held{0};

// Whether the place a folder's reading has reached, taken from one open
// of the folder, leads a later open of it on to the same next name, also
// after names before that place were removed. File systems that number a
// folder's names by where they stand in the list would skip names; only
// those known to give each name a place of its own are trusted.
#if defined(__linux__)
bool kernel_at_least(int major, int minor) {
  utsname about{};
  int got_major = 0;
  int got_minor = 0;
  if (::uname(&about) != 0 || std::sscanf(about.release, "%d.%d", &got_major, &got_minor) != 2) return false;
  return got_major > major || (got_major == major && got_minor >= minor);
}

bool places_stay(int dir_fd) {
  struct statfs about {};
  if (::fstatfs(dir_fd, &about) != 0) return false;
  switch (static_cast<unsigned long>(about.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4: a hash or a place in the folder's blocks
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return true;
    case TMPFS_MAGIC: {
      // Numbered by position before 6.6, by a number kept per name since.
      static const bool kept_per_name = kernel_at_least(6, 6);
      return kept_per_name;
    }
    default:
      return false;
  }
}
#else
// The place a stream reports is valid for that stream only.
bool places_stay(int) { return false; }
#endif

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// One folder on the walk's way down: its name in the folder above, which
// folder it was when it was opened, and where the walk stands in it. Of
// the folders inside it, it holds a window of names not gone into yet.
// Its names are read through a stream kept open while there are more.
struct Level {
  std::string name;
  FolderId id;
  bool started = false;  // its names have begun to be read
  DirStream stream;      // open while its names are not all read
  // Where to read on when the stream was closed before the end.
  std::optional<long> place;
  bool batched = false;  // read REOPENED_BYTES at a time at least
  std::vector<std::string> window;
  std::size_t next = 0;
  std::size_t window_bytes = 0;
  bool kept = false;  // something inside had to stay

  bool read_through() const { return started && !stream && !place; }

  void push(std::string entry) {
    window_bytes += entry.size() + NAME_COST;
    window.push_back(std::move(entry));
  }

  std::string take() {
    // Swapped out, then the slot emptied: a moved-from string may keep the
    // buffer of the name it was moved over, and a window would then hold a
    // buffer for every name taken.
    std::string entry;
    entry.swap(window[next]);
    ++next;
    window_bytes -= entry.size() + NAME_COST;
    if (next == window.size()) {
      window.clear();
      window.shrink_to_fit();
      next = 0;
    }
    return entry;
  }
};

// A copy of `dir_fd` read from its start, counted as one read of the
// folder, or from `place`, where an earlier stream of it was closed.
Result<DirStream> open_stream(int dir_fd, std::optional<long> place) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error(os_error_text(errno), errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return Error(os_error_text(err), err);
  }
  if (place) {
    ::seekdir(dir, *place);
  } else {
    ::rewinddir(dir);
    folder_reads.fetch_add(1, std::memory_order_relaxed);
  }
  return DirStream(dir);
}

// The next name of the stream that is not "." or ".."; nothing at its end.
Result<const char*> read_name(DIR* dir) {
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Error(os_error_text(errno), errno);
      return static_cast<const char*>(nullptr);
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    return name;
  }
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

// What a walk does on its way: with each entry that is not a folder to go
// into, and with each folder once the walk has been through it. Errors of
// the first kind are kept (the walk goes on, the folder above is marked);
// `stop_on_error` ends the walk at the first instead.
struct WalkActions {
  std::function<Status(int dir_fd, const std::string& name, const struct stat& st)> entry;
  std::function<Status(int dir_fd, const std::string& name, const FolderId& id)> folder_done;
  // Whether a folder inside is gone into; one that is not goes to `entry`.
  std::function<bool(const struct stat& st)> enter;
  bool stop_on_error = false;
};

// The walk keeps the names of the folders it went down through in a list of
// its own instead of the call stack, and holds one folder open besides the
// caller's and the streams of at most MAX_STREAMS folders being read: a
// tree nested a hundred thousand levels deep needs neither a deep stack nor
// a descriptor per level. Each folder's files are dealt with as they are
// read; of the folders inside, each level keeps a window of names, all
// levels within WINDOW_BYTES together (a level past it reads on two names
// at a time). A folder the walk leaves part-read for one inside it keeps
// its stream while one is to spare; past that it reads on a batch of
// REOPENED_BYTES and, if it has not ended, its stream is closed at the
// place it reached and opened there again for its next batch when the walk
// is back, so it holds a batch of names at most. Where the file system does
// not keep places, it is read to its end before the walk goes down and
// holds the names of all the folders inside it not yet gone into, which is
// less than fts holds of every folder on its way. So every name is read
// once, whatever the tree's depth and shape, and the walk's time grows with
// the number of entries. Going down opens each folder from the
// one above without following links; going back up opens ".." and checks it
// is the folder that was left, so a folder moved away meanwhile ends the
// walk with an error instead of turning it to another place.
class Walk {
 public:
  Walk(int dir_fd, const WalkActions& act)
      : root_fd_(dir_fd), act_(act), here_(dir_fd), window_(window_limit.load(std::memory_order_relaxed)) {}

  Status run() {
    struct stat st;
    if (::fstat(root_fd_, &st) != 0) return Error(os_error_text(errno), errno);
    levels_.push_back(Level{});
    levels_.back().id = FolderId{st.st_dev, st.st_ino};
    while (true) {
      Level& level = levels_.back();
      if (level.next == level.window.size() && !level.read_through()) {
        read(level, false);
        if (act_.stop_on_error && !first_.ok()) return first_;
        continue;
      }
      if (level.next < level.window.size()) {
        // Leaving a folder still being read with no stream to spare for
        // the folder below: its stream is closed where it stands, to be
        // opened there again, or the rest of it is read now.
        if (level.stream && streams_ >= MAX_STREAMS) {
          set_aside(level);
          if (act_.stop_on_error && !first_.ok()) return first_;
        }
        const std::string entry = take(level);
        if (go_into(level, entry)) continue;
        if (act_.stop_on_error && !first_.ok()) return first_;
        continue;
      }
      if (levels_.size() == 1) return first_;
      if (Status up = go_up(); !up.ok()) return up;
      if (act_.stop_on_error && !first_.ok()) return first_;
    }
  }

 private:
  void close_stream(Level& level) {
    if (!level.stream) return;
    level.stream.reset();
    --streams_;
  }

  std::string take(Level& level) {
    --held_names_;
    return level.take();
  }

  void push(Level& level, std::string entry) {
    level.push(std::move(entry));
    ++held_names_;
    std::size_t most = most_names_held.load(std::memory_order_relaxed);
    while (held_names_ > most && !most_names_held.compare_exchange_weak(most, held_names_)) {
    }
  }

  // Frees the stream of the current folder, `level`, for the folders below.
  // It reads on a batch first: a small folder ends there and is done with.
  // A larger one is closed at the place it reached where the file system
  // keeps places, and read to its end otherwise.
  void set_aside(Level& level) {
    level.batched = true;
    read(level, false);
    if (!level.stream) return;
    if (places_stay(here_.get())) {
      errno = 0;
      const long place = ::telldir(level.stream.get());
      if (place != -1) {
        level.place = place;
        close_stream(level);
        return;
      }
    }
    read(level, true);
  }

  void keep(Status failed) {
    if (first_.ok()) first_ = std::move(failed);
    levels_.back().kept = true;
  }

  // Room in the window of the current folder: what the folders above leave
  // of WINDOW_BYTES. At least two names are read even past it, so that the
  // end of a folder holding a single folder is seen before going into it.
  std::size_t allowance() const { return held_above_ < window_ ? window_ - held_above_ : 0; }
  bool window_full(const Level& level) const {
    const std::size_t room = level.batched ? std::max(allowance(), std::min(REOPENED_BYTES, window_)) : allowance();
    return level.window.size() - level.next >= 2 && level.window_bytes >= room;
  }

  // Deals with the entry `name` of the current folder found while reading
  // it: a folder to go into is returned, anything else is handed on.
  std::optional<std::string> sort_entry(const char* name) {
    struct stat st;
    if (::fstatat(here_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep(errno_failure("stat", name, errno));
      return std::nullopt;
    }
    if (S_ISDIR(st.st_mode) && act_.enter(st)) return std::string(name);
    if (Status done = act_.entry(here_.get(), name, st); !done.ok()) keep(std::move(done));
    return std::nullopt;
  }

  // Reads on in the current folder: until its window is full, or with
  // `to_the_end` to its end. A failure to read is kept, and what is left of
  // the folder is given up: it counts as read through.
  void read(Level& level, bool to_the_end) {
    if (Status read = read_more(level, to_the_end); !read.ok()) {
      close_stream(level);
      level.started = true;
      level.place.reset();
      keep(errno_failure("list", level.name.empty() ? std::string(".") : level.name, read.error().code));
    }
  }

  Status read_more(Level& level, bool to_the_end) {
    if (!level.stream) {
      // Never more than MAX_STREAMS: a folder is left with its stream open
      // only while the one below finds one to spare.
      auto opened = open_stream(here_.get(), level.place);
      if (!opened) return opened.error();
      level.stream = std::move(*opened);
      level.place.reset();
      ++streams_;
      level.started = true;
    }
    while (to_the_end || !window_full(level)) {
      auto name = read_name(level.stream.get());
      if (!name) return name.error();
      if (*name == nullptr) {
        close_stream(level);
        return Status{};
      }
      if (auto folder = sort_entry(*name)) push(level, std::move(*folder));
      if (act_.stop_on_error && !first_.ok()) return Status{};
    }
    return Status{};
  }

  // Goes into the folder `entry` of the current one; false when it is not
  // gone into (and dealt with as an entry instead, or gone).
  bool go_into(Level& level, const std::string& entry) {
    struct stat st;
    // O_NOFOLLOW: a folder swapped for a link after the look is refused
    // here instead of followed.
    const int child = ::openat(here_.get(), entry.c_str(), OPEN_FOLDER);
    const int err = child < 0 ? errno : 0;
    if (child >= 0 && ::fstat(child, &st) == 0 && S_ISDIR(st.st_mode) && act_.enter(st)) {
      held_above_ += level.window_bytes;
      here_.reset(child);
      levels_.push_back(Level{});
      levels_.back().name = entry;
      levels_.back().id = FolderId{st.st_dev, st.st_ino};
      return true;
    }
    if (child >= 0) {
      ::close(child);
      if (Status done = act_.entry(here_.get(), entry, st); !done.ok()) keep(std::move(done));
    } else if (err == ENOTDIR || err == ELOOP) {
      // No longer a folder: what is there now is an entry like any other.
      if (::fstatat(here_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (Status done = act_.entry(here_.get(), entry, st); !done.ok()) keep(std::move(done));
      } else if (errno != ENOENT) {
        keep(errno_failure("stat", entry, errno));
      }
    } else if (err != ENOENT) {
      keep(errno_failure("open", entry, err));
    }
    return false;
  }

  // Leaves the current folder, read through, for the one above.
  Status go_up() {
    struct stat st;
    close_stream(levels_.back());
    Level done = std::move(levels_.back());
    levels_.pop_back();
    held_above_ -= levels_.back().window_bytes;
    if (levels_.size() == 1) {
      here_.reset(root_fd_);
    } else {
      const int up = ::openat(here_.get(), "..", OPEN_FOLDER);
      if (up < 0) return errno_failure("open the folder above", done.name, errno);
      here_.reset(up);
      if (::fstat(up, &st) != 0 || !is_folder(st, levels_.back().id)) {
        return Error(done.name + ": its folder was moved while the walk was in it", EBUSY);
      }
    }
    if (done.kept) {
      levels_.back().kept = true;
    } else if (Status finished = act_.folder_done(here_.get(), done.name, done.id); !finished.ok()) {
      keep(std::move(finished));
    }
    return Status{};
  }

  int root_fd_;
  const WalkActions& act_;
  WalkFolder here_;
  std::vector<Level> levels_;
  std::size_t window_;
  std::size_t held_above_ = 0;  // window bytes of the folders above the current one
  std::size_t held_names_ = 0;  // in the windows of all levels
  std::size_t streams_ = 0;
  Status first_;
};

Status walk_folder(int dir_fd, const WalkActions& act) { return Walk(dir_fd, act).run(); }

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

}  // namespace

std::uint64_t folder_reads_for_test() { return folder_reads.load(std::memory_order_relaxed); }

void set_folder_walk_window_for_test(std::size_t bytes) {
  window_limit.store(bytes == 0 ? WINDOW_BYTES : bytes, std::memory_order_relaxed);
}

std::size_t most_folder_names_held_for_test() { return most_names_held.exchange(0, std::memory_order_relaxed); }

Status remove_folder_contents(int dir_fd) {
  struct stat top;
  if (::fstat(dir_fd, &top) != 0) return Error(os_error_text(errno), errno);
  WalkActions act;
  // A folder of another owner inside is not gone into: its owner's own
  // entries in it are nothing the folder's owner could remove, so it stays
  // with all it holds (its name cannot go while it holds anything).
  act.enter = [owner = top.st_uid](const struct stat& st) { return st.st_uid == owner; };
  act.entry = [](int dir, const std::string& name, const struct stat& st) -> Status {
    if (S_ISDIR(st.st_mode)) return Error("remove " + name + ": it belongs to another user", EPERM);
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno_failure("remove", name, errno);
    return Status{};
  };
  act.folder_done = [](int dir, const std::string& name, const FolderId& id) { return remove_name_of(dir, name, id); };
  return walk_folder(dir_fd, act);
}

Result<std::uint64_t> folder_size(int dir_fd) {
  std::uint64_t total = 0;
  WalkActions act;
  act.stop_on_error = true;
  act.enter = [](const struct stat&) { return true; };
  act.entry = [&total](int, const std::string&, const struct stat& st) -> Status {
    if (!S_ISDIR(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + size;
    }
    return Status{};
  };
  act.folder_done = [](int, const std::string&, const FolderId&) { return Status{}; };
  if (Status walked = walk_folder(dir_fd, act); !walked.ok()) return walked.error();
  return total;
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

namespace {

// The entry's flags and the ones among them that lock it against moving.
#if defined(__APPLE__)
constexpr unsigned MOVE_LOCK_FLAGS = UF_IMMUTABLE | UF_APPEND;
bool read_flags(int fd, unsigned& flags) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  flags = st.st_flags;
  return true;
}
bool write_flags(int fd, unsigned flags) { return ::fchflags(fd, flags) == 0; }
// The entry itself, a link's own included: flags may be set on a link too.
int open_entry_itself(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_SYMLINK | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}
// `flags` on the entry at `path` itself, only while that name leads to the
// entry `seen` (looked at just before) and still does just after.
bool write_flags_by_name(const fs::path& path, const struct stat& seen, unsigned flags) {
  struct stat before, after;
  if (::lstat(path.c_str(), &before) != 0 || before.st_dev != seen.st_dev || before.st_ino != seen.st_ino) return false;
  if (::lchflags(path.c_str(), flags) != 0) return false;
  return ::lstat(path.c_str(), &after) == 0 && after.st_dev == seen.st_dev && after.st_ino == seen.st_ino;
}
#else
constexpr unsigned MOVE_LOCK_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL;
bool read_flags(int fd, unsigned& flags) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return false;
  flags = static_cast<unsigned>(value);
  return true;
}
bool write_flags(int fd, unsigned flags) {
  int value = static_cast<int>(flags);
  return ::ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
}
// A link cannot carry these flags here; only what can is opened.
int open_entry_itself(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}
// Nothing that cannot be opened carries these flags here.
bool write_flags_by_name(const fs::path&, const struct stat&, unsigned) { return false; }
#endif

}  // namespace

bool MoveLockRelease::clear(const fs::path& path) {
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0) return false;
  // Only a folder, a file, a pipe (not waited on) or a link is opened;
  // anything else (a socket cannot be) is unlocked by its name.
  if (!S_ISDIR(named.st_mode) && !S_ISREG(named.st_mode) && !S_ISFIFO(named.st_mode) && !S_ISLNK(named.st_mode)) {
#if defined(__APPLE__)
    const unsigned flags = named.st_flags;
#else
    const unsigned flags = 0;  // never read: nothing here is unlocked by name
#endif
    if ((flags & MOVE_LOCK_FLAGS) == 0 || !write_flags_by_name(path, named, flags & ~MOVE_LOCK_FLAGS)) return false;
    cleared_.push_back(Cleared{-1, flags, path, static_cast<std::uint64_t>(named.st_dev),
                               static_cast<std::uint64_t>(named.st_ino)});
    return true;
  }
  const int fd = open_entry_itself(path);
  if (fd < 0) return false;
  struct stat opened;
  unsigned flags = 0;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
      !read_flags(fd, flags) || (flags & MOVE_LOCK_FLAGS) == 0 || !write_flags(fd, flags & ~MOVE_LOCK_FLAGS)) {
    ::close(fd);
    return false;
  }
  cleared_.push_back(Cleared{fd, flags, fs::path(), 0, 0});
  return true;
}

void MoveLockRelease::moved(const fs::path& from, const fs::path& to) {
  for (Cleared& c : cleared_) {
    if (c.fd < 0 && c.name == from) c.name = to;
  }
}

MoveLockRelease::~MoveLockRelease() {
  // Last cleared first: an entry unlocked twice ends with what it had first.
  for (auto it = cleared_.rbegin(); it != cleared_.rend(); ++it) {
    if (it->fd >= 0) {
      (void)write_flags(it->fd, it->flags);
      ::close(it->fd);
      continue;
    }
    struct stat seen {};
    seen.st_dev = static_cast<dev_t>(it->dev);
    seen.st_ino = static_cast<ino_t>(it->ino);
    (void)write_flags_by_name(it->name, seen, it->flags);
  }
}

}  // namespace fenlatch_core::utils
