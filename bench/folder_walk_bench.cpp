// Time and memory of the core library's folder walk (`folder_size`, which
// the cache statistics use, and the removal the cache clearing and the purge
// use) against plain `fts` walks of the same trees in the same run: a
// `du -sb`-like sizing (the lengths of everything but folders, no link
// followed) and an `rm -rf`-like removal (depth first, no link followed).
// The trees, each built fresh in a scratch folder under $TMPDIR (or /tmp):
//
//   flat      one folder of many files with long names
//   wide 10k  one folder of 10 000 folders with long names, a file in each
//   wide 40k  the same with 40 000 folders
//   chain     a chain of folders, each holding many files with long names
//   deep      a bare chain of 15 000 folders (about as deep as fts goes)
//   part-read 10k / 40k
//             a folder of 16 000 folders with names of 255 characters (more
//             names than the walk holds at once), below the one the walk
//             goes into first a chain of 40 levels, each holding three
//             folders with a file each and a file of its own and going on
//             in the folder listed first (so 41 folders are part-read on the
//             way down, more than the walk keeps open), and at the bottom a
//             folder of 10 000 or 40 000 folders with a file each
//   part-read 1000k
//             the same shape with a bottom folder of 1 000 000 bare
//             folders with names of 240 characters: a folder far larger
//             than the walk's room for names, below more part-read
//             folders than it keeps open
//
// Each walk runs in a child process of its own; printed per tree and walk:
// wall and CPU time and the growth of the peak resident memory, the walk's
// against the anchor's, and each walk's figures as a ratio to the anchor's.
// The target is a time within 2x the anchor's and a peak at most the
// anchor's on each tree. `du -sb` itself sizes each tree too, for its time
// and its whole peak resident memory beside the walk's growth.
//
//   build/bin/folder_walk_bench [SCALE_PERCENT]
//
// SCALE_PERCENT (default 100) scales the trees' sizes, e.g. 10 for a quick run;
// the part-read trees keep their top folder and chain whole at any scale
// (they make the shape) and scale their bottom folder.

#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fenlatch_core/folders.hpp"
#include "fenlatch_test/sample_tree.hpp"

namespace utils = fenlatch_core::utils;
namespace fs = std::filesystem;

namespace {

constexpr int OPEN_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A name of exactly `length` characters, unique by `index`.
std::string long_name(char kind, long index, long length) {
  std::string name = kind + std::to_string(index) + "-";
  name.resize(static_cast<std::size_t>(length), 'x');
  return name;
}

// Lengths differ from file to file so that a sum that skipped or repeated
// files would not come out right by chance.
std::uint64_t file_length(long index) { return 1 + static_cast<std::uint64_t>(index % 509); }

bool fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "%s %s: %s\n", what, name.c_str(), std::strerror(errno));
  return false;
}

struct Builder {
  long next_index = 0;
  std::uint64_t bytes = 0;

  bool file(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail("create", name);
    const std::uint64_t length = file_length(next_index++);
    const bool sized = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    ::close(fd);
    if (!sized) return fail("set the length of", name);
    bytes += length;
    return true;
  }
  // The folder `name` in `dir_fd`, opened; -1 on failure.
  int folder(int dir_fd, const std::string& name) {
    if (::mkdirat(dir_fd, name.c_str(), 0755) != 0) {
      fail("create", name);
      return -1;
    }
    const int fd = ::openat(dir_fd, name.c_str(), OPEN_FOLDER);
    if (fd < 0) fail("open", name);
    return fd;
  }
};

// The trees. Each builds `name` inside `root_fd` and gives the files' bytes.
struct Tree {
  std::string label;
  std::function<bool(int root_fd, const std::string& name, Builder& b)> build;
};

bool build_flat(int root_fd, const std::string& name, Builder& b, long files, long length) {
  const int fd = b.folder(root_fd, name);
  if (fd < 0) return false;
  bool ok = true;
  for (long i = 0; ok && i < files; ++i) ok = b.file(fd, long_name('f', i, length));
  ::close(fd);
  return ok;
}

bool build_wide(int root_fd, const std::string& name, Builder& b, long folders, long length) {
  const int fd = b.folder(root_fd, name);
  if (fd < 0) return false;
  bool ok = true;
  for (long i = 0; ok && i < folders; ++i) {
    const int sub = b.folder(fd, long_name('d', i, length));
    ok = sub >= 0 && b.file(sub, "f");
    if (sub >= 0) ::close(sub);
  }
  ::close(fd);
  return ok;
}

bool build_chain(int root_fd, const std::string& name, Builder& b, long levels, long files, long length) {
  int fd = b.folder(root_fd, name);
  for (long level = 0; fd >= 0 && level < levels; ++level) {
    for (long i = 0; i < files; ++i) {
      if (!b.file(fd, long_name('f', i, length))) {
        ::close(fd);
        return false;
      }
    }
    if (level + 1 == levels) break;
    const int next = b.folder(fd, "d");
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// `count` folders with names of `length` characters in `dir_fd`, a file in
// each.
bool folders_with_a_file(int dir_fd, Builder& b, long count, long length, char kind) {
  for (long i = 0; i < count; ++i) {
    const int sub = b.folder(dir_fd, long_name(kind, i, length));
    const bool ok = sub >= 0 && b.file(sub, "f");
    if (sub >= 0) ::close(sub);
    if (!ok) return false;
  }
  return true;
}

// `count` empty folders with names of `length` characters in `dir_fd`.
bool bare_folders(int dir_fd, Builder& b, long count, long length) {
  for (long i = 0; i < count; ++i) {
    const int sub = b.folder(dir_fd, long_name('e', i, length));
    if (sub < 0) return false;
    ::close(sub);
  }
  return true;
}

// See "part-read" above: `top` folders at the top, `levels` levels of the
// chain, `bottom` folders at its end, each with a file unless `bare`.
bool build_part_read(int root_fd, const std::string& name, Builder& b, long top, long levels, long bottom,
                     long length, bool bare = false) {
  int fd = b.folder(root_fd, name);
  if (fd < 0) return false;
  bool ok = folders_with_a_file(fd, b, top, 255, 't');
  for (long level = 0; ok && level <= levels; ++level) {
    const std::string next = fenlatch_test::first_folder_listed(fd);
    const int below = next.empty() ? -1 : ::openat(fd, next.c_str(), OPEN_FOLDER);
    ::close(fd);
    fd = below;
    if (fd < 0) return fail("open the first folder listed in", name);
    if (level < levels) ok = folders_with_a_file(fd, b, 3, 20 + level, 'c') && b.file(fd, "own");
  }
  ok = ok && (bare ? bare_folders(fd, b, bottom, length) : folders_with_a_file(fd, b, bottom, length, 'd'));
  ::close(fd);
  return ok;
}

struct Memory {
  long rss_kib = -1;
  long hwm_kib = -1;
};

Memory read_memory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.hwm_kib = std::atol(line.c_str() + 6);
  }
  return m;
}

// Sets the peak back to what is resident now.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measured {
  bool ok = false;
  bool peak_reset = false;
  std::uint64_t value = 0;
  long peak_growth_kib = 0;
  double wall_s = 0;
  double cpu_s = 0;
  char error[512] = {};
};

using Walk = std::function<fenlatch_core::Result<std::uint64_t>(int root_fd, const std::string& tree)>;

// Writes out what the file system holds unwritten (the trees just built, the
// last walk's removals) before a walk is timed: on a disk that is told of
// every freed block, that flush would otherwise fall on whichever walk runs
// next, and the removals' times would say more about their order than about
// the walks.
void settle(int root_fd) { (void)::syncfs(root_fd); }

// Runs `walk` over `tree` in a child process of its own, so that what one
// walk leaves in the allocator does not lower the figures of the next. The
// child first runs the same walk over the small tree `warm` (removing it
// when the walk removes): the walk's code and the allocator's first pages
// are then resident already and do not count.
Measured measure(int root_fd, const std::string& warm, const std::string& tree, const Walk& walk) {
  Measured out;
  int channel[2];
  if (::pipe(channel) != 0) {
    std::snprintf(out.error, sizeof out.error, "pipe: %s", std::strerror(errno));
    return out;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::snprintf(out.error, sizeof out.error, "fork: %s", std::strerror(errno));
    ::close(channel[0]);
    ::close(channel[1]);
    return out;
  }
  if (child == 0) {
    ::close(channel[0]);
    Measured m;
    (void)walk(root_fd, warm);
    settle(root_fd);
    m.peak_reset = reset_peak();
    const Memory before = read_memory();
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto result = walk(root_fd, tree);
    const auto end = std::chrono::steady_clock::now();
    const double cpu_end = cpu_seconds();
    const Memory after = read_memory();
    m.wall_s = std::chrono::duration<double>(end - start).count();
    m.cpu_s = cpu_end - cpu_start;
    m.peak_growth_kib = after.hwm_kib - before.rss_kib;
    m.ok = result.ok();
    if (result.ok()) {
      m.value = *result;
    } else {
      std::snprintf(m.error, sizeof m.error, "%s", result.error().message.c_str());
    }
    const bool sent = ::write(channel[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  std::size_t got = 0;
  auto* into = reinterpret_cast<char*>(&out);
  while (got < sizeof out) {
    const ssize_t n = ::read(channel[0], into + got, sizeof out - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof out) {
    out = Measured{};
    std::snprintf(out.error, sizeof out.error, "the measuring process ended without its figures (status %d)",
                  status);
  }
  return out;
}

// The walks under test.
fenlatch_core::Result<std::uint64_t> walk_size(int root_fd, const std::string& tree) {
  const int fd = ::openat(root_fd, tree.c_str(), OPEN_FOLDER);
  if (fd < 0) return fenlatch_core::Error("open " + tree + ": " + std::strerror(errno), errno);
  auto size = utils::folder_size(fd);
  ::close(fd);
  return size;
}

fenlatch_core::Result<std::uint64_t> walk_removal(int root_fd, const std::string& tree) {
  if (auto removed = utils::remove_tree_at(root_fd, tree); !removed.ok()) return removed.error();
  return std::uint64_t{0};
}

// The anchors: fts, as du and rm walk, through the tree's path (fts takes a
// path only), going into each folder so that the names used stay short and
// any depth is reached.
fs::path scratch_path;

// Walks the tree with fts, handing each entry to `visit`; an error ends it.
fenlatch_core::Result<std::uint64_t> fts_walk(const std::string& tree, bool want_stat,
                                               const std::function<bool(FTSENT*)>& visit) {
  const std::string path = (scratch_path / tree).string();
  char* paths[] = {const_cast<char*>(path.c_str()), nullptr};
  FTS* fts = ::fts_open(paths, FTS_PHYSICAL | (want_stat ? 0 : FTS_NOSTAT), nullptr);
  if (fts == nullptr) return fenlatch_core::Error("fts_open " + tree + ": " + std::strerror(errno), errno);
  std::string failed;
  while (FTSENT* entry = ::fts_read(fts)) {
    if (entry->fts_info == FTS_DNR || entry->fts_info == FTS_ERR || entry->fts_info == FTS_NS ||
        !visit(entry)) {
      failed = std::string(entry->fts_path) + ": " + std::strerror(entry->fts_errno != 0 ? entry->fts_errno : errno);
      break;
    }
  }
  const int err = errno;
  ::fts_close(fts);
  if (!failed.empty()) return fenlatch_core::Error(failed, EIO);
  if (err != 0) return fenlatch_core::Error("fts_read " + tree + ": " + std::strerror(err), err);
  return std::uint64_t{0};
}

fenlatch_core::Result<std::uint64_t> fts_size(int, const std::string& tree) {
  std::uint64_t total = 0;
  auto walked = fts_walk(tree, true, [&total](FTSENT* entry) {
    if (entry->fts_info != FTS_D && entry->fts_info != FTS_DP) total += static_cast<std::uint64_t>(entry->fts_statp->st_size);
    return true;
  });
  if (!walked) return walked.error();
  return total;
}

fenlatch_core::Result<std::uint64_t> fts_removal(int, const std::string& tree) {
  return fts_walk(tree, false, [](FTSENT* entry) {
    if (entry->fts_info == FTS_D) return true;
    // Named as the walk stands: in the entry's folder.
    return ::unlinkat(AT_FDCWD, entry->fts_accpath, entry->fts_info == FTS_DP ? AT_REMOVEDIR : 0) == 0;
  });
}

// `du -sb` over the tree, as a program of its own: its time and its whole
// peak resident memory (what the system reports of an ended child).
Measured measure_du(int root_fd, const std::string& tree) {
  Measured out;
  const std::string path = (scratch_path / tree).string();
  settle(root_fd);
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::snprintf(out.error, sizeof out.error, "fork: %s", std::strerror(errno));
    return out;
  }
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet < 0 || ::dup2(quiet, STDOUT_FILENO) < 0) ::_exit(126);
    ::execlp("du", "du", "-sb", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  out.peak_growth_kib = usage.ru_maxrss;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!out.ok) std::snprintf(out.error, sizeof out.error, "du -sb ended with status %d", status);
  return out;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

// The bench's own folder, removed with all it holds when the run ends, by
// the walk under test and, should that fail, by the standard library.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/folder_walk_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    fd_ = ::open(path_.c_str(), OPEN_FOLDER);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    const int parent = ::open(path_.parent_path().c_str(), OPEN_FOLDER);
    const bool removed = parent >= 0 && utils::remove_tree_at(parent, path_.filename().string()).ok();
    if (parent >= 0) ::close(parent);
    std::error_code ec;
    if (!removed) fs::remove_all(path_, ec);
    if (fs::exists(path_, ec)) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

struct Row {
  std::string tree;
  std::string walk;
  Measured ours;
  Measured anchor;
  Measured du;  // sizing rows only
};

}  // namespace

int main(int argc, char** argv) {
  long scale = 100;
  if (argc > 2 || (argc == 2 && (scale = std::strtol(argv[1], nullptr, 10)) < 1)) {
    std::fprintf(stderr, "usage: %s [SCALE_PERCENT]\n", argv[0]);
    return 2;
  }
  auto scaled = [scale](long n) { return std::max(1L, n * scale / 100); };
  const long flat_files = scaled(400000);
  const long wide_small = scaled(10000);
  const long wide_large = scaled(40000);
  const long chain_levels = scaled(400);
  const long chain_files = 1000;
  // fts keeps a path of fewer than 32 768 characters.
  const long deep_levels = scaled(15000);
  const long name_length = 200;
  // More names of 255 characters than the walk holds at once, and more
  // levels than it keeps folders open part-read.
  const long part_read_top = 16000;
  const long part_read_levels = 40;
  const long huge_folders = scaled(1000000);
  const long huge_name_length = 240;

  const std::vector<Tree> trees = {
      {"flat " + std::to_string(flat_files) + " files",
       [=](int r, const std::string& n, Builder& b) { return build_flat(r, n, b, flat_files, 255); }},
      {"wide " + std::to_string(wide_small) + " folders",
       [=](int r, const std::string& n, Builder& b) { return build_wide(r, n, b, wide_small, name_length); }},
      {"wide " + std::to_string(wide_large) + " folders",
       [=](int r, const std::string& n, Builder& b) { return build_wide(r, n, b, wide_large, name_length); }},
      {"chain " + std::to_string(chain_levels) + " x " + std::to_string(chain_files) + " files",
       [=](int r, const std::string& n, Builder& b) {
         return build_chain(r, n, b, chain_levels, chain_files, name_length);
       }},
      {"deep " + std::to_string(deep_levels) + " folders",
       [=](int r, const std::string& n, Builder& b) { return build_chain(r, n, b, deep_levels, 0, 1); }},
      {"part-read " + std::to_string(wide_small) + " folders",
       [=](int r, const std::string& n, Builder& b) {
         return build_part_read(r, n, b, part_read_top, part_read_levels, wide_small, name_length);
       }},
      {"part-read " + std::to_string(wide_large) + " folders",
       [=](int r, const std::string& n, Builder& b) {
         return build_part_read(r, n, b, part_read_top, part_read_levels, wide_large, name_length);
       }},
      {"part-read " + std::to_string(huge_folders / 1000) + "k bare folders",
       [=](int r, const std::string& n, Builder& b) {
         return build_part_read(r, n, b, part_read_top, part_read_levels, huge_folders, huge_name_length, true);
       }},
  };

  ScratchFolder scratch;
  if (scratch.fd() < 0) {
    std::fprintf(stderr, "cannot create a scratch folder under $TMPDIR or /tmp: %s\n", std::strerror(errno));
    return 1;
  }
  scratch_path = scratch.path();
  std::printf("folder walk against fts (du -sb / rm -rf alike); names of %ld characters (255 in the flat\n"
              "folder); scratch folder %s\n",
              name_length, scratch.path().c_str());
  std::fflush(stdout);

  int warm_count = 0;
  // A small tree for a measuring process to walk first (see `measure`).
  auto warm_tree = [&]() -> std::string {
    const std::string name = "warm" + std::to_string(warm_count++);
    Builder ignored;
    return build_chain(scratch.fd(), name, ignored, 3, 3, name_length) ? name : std::string();
  };

  bool good = true;
  auto check = [&good](const std::string& what, const Measured& m, std::uint64_t expected) {
    if (!m.ok) {
      std::fprintf(stderr, "%s failed: %s\n", what.c_str(), m.error);
      good = false;
    } else if (m.value != expected) {
      std::fprintf(stderr, "%s gave %llu, expected %llu\n", what.c_str(),
                   static_cast<unsigned long long>(m.value), static_cast<unsigned long long>(expected));
      good = false;
    }
  };
  auto gone = [&](const std::string& what, const std::string& tree) {
    struct stat st;
    if (::fstatat(scratch.fd(), tree.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      std::fprintf(stderr, "%s: %s is still there\n", what.c_str(), tree.c_str());
      good = false;
    }
  };

  std::vector<Row> rows;
  int tree_count = 0;
  for (const Tree& tree : trees) {
    // Two copies built one after the other, the same way: one removed by
    // the walk, the other by the anchor; both sized first, each walk
    // taking the other's turn on the second copy.
    const std::string a = "t" + std::to_string(tree_count++);
    const std::string b = "t" + std::to_string(tree_count++);
    Builder built_a;
    Builder built_b;
    const auto start = std::chrono::steady_clock::now();
    if (!tree.build(scratch.fd(), a, built_a) || !tree.build(scratch.fd(), b, built_b)) return 1;
    std::printf("%s: built twice in %.1f s\n", tree.label.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);

    Row size{tree.label, "size", {}, {}, {}};
    size.du = measure_du(scratch.fd(), a);
    if (!size.du.ok) {
      std::fprintf(stderr, "%s: %s\n", tree.label.c_str(), size.du.error);
      good = false;
    }
    size.anchor = measure(scratch.fd(), warm_tree(), a, fts_size);
    size.ours = measure(scratch.fd(), warm_tree(), a, walk_size);
    const Measured size_b_ours = measure(scratch.fd(), warm_tree(), b, walk_size);
    const Measured size_b_anchor = measure(scratch.fd(), warm_tree(), b, fts_size);
    check(tree.label + ": folder_size", size.ours, built_a.bytes);
    check(tree.label + ": fts sizing", size.anchor, built_a.bytes);
    check(tree.label + ": folder_size (second copy)", size_b_ours, built_b.bytes);
    check(tree.label + ": fts sizing (second copy)", size_b_anchor, built_b.bytes);
    // The better of the two turns of each.
    if (size_b_ours.ok && size_b_ours.wall_s < size.ours.wall_s) size.ours = size_b_ours;
    if (size_b_anchor.ok && size_b_anchor.wall_s < size.anchor.wall_s) size.anchor = size_b_anchor;

    Row removal{tree.label, "removal", {}, {}, {}};
    removal.ours = measure(scratch.fd(), warm_tree(), a, walk_removal);
    removal.anchor = measure(scratch.fd(), warm_tree(), b, fts_removal);
    check(tree.label + ": removal", removal.ours, 0);
    check(tree.label + ": fts removal", removal.anchor, 0);
    gone(tree.label + ": removal", a);
    gone(tree.label + ": fts removal", b);
    if (!good) return 1;
    rows.push_back(size);
    rows.push_back(removal);
  }
  if (!rows.empty() && !rows.front().ours.peak_reset) {
    std::printf("note: /proc/self/clear_refs refused; peaks include what each process held before its walk\n");
  }

  std::printf("\n%-28s %-8s %21s %21s %23s %20s\n", "tree", "walk", "wall s (ours/fts)", "CPU s (ours/fts)",
              "peak MiB (ours/fts)", "ratio wall/CPU/peak");
  for (const Row& r : rows) {
    std::printf("%-28s %-8s %10.3f/%-10.3f %10.3f/%-10.3f %11.2f/%-11.2f %6.2f/%5.2f/%6.2f\n", r.tree.c_str(),
                r.walk.c_str(), r.ours.wall_s, r.anchor.wall_s, r.ours.cpu_s, r.anchor.cpu_s,
                mib(r.ours.peak_growth_kib), mib(r.anchor.peak_growth_kib), ratio(r.ours.wall_s, r.anchor.wall_s),
                ratio(r.ours.cpu_s, r.anchor.cpu_s),
                ratio(static_cast<double>(r.ours.peak_growth_kib), static_cast<double>(r.anchor.peak_growth_kib)));
  }
  std::printf("\n%-28s %21s %25s %20s\n", "tree", "size wall s (ours/du)", "peak MiB (ours growth/du)",
              "ratio wall/peak");
  for (const Row& r : rows) {
    if (!r.du.ok) continue;
    std::printf("%-28s %10.3f/%-10.3f %12.2f/%-12.2f %9.2f/%-9.2f\n", r.tree.c_str(), r.ours.wall_s, r.du.wall_s,
                mib(r.ours.peak_growth_kib), mib(r.du.peak_growth_kib), ratio(r.ours.wall_s, r.du.wall_s),
                ratio(static_cast<double>(r.ours.peak_growth_kib), static_cast<double>(r.du.peak_growth_kib)));
  }
  double worst = 0;
  double worst_cpu = 0;
  double worst_peak = 0;
  for (const Row& r : rows) {
    worst = std::max(worst, ratio(r.ours.wall_s, r.anchor.wall_s));
    worst_cpu = std::max(worst_cpu, ratio(r.ours.cpu_s, r.anchor.cpu_s));
    worst_peak = std::max(worst_peak, ratio(static_cast<double>(r.ours.peak_growth_kib),
                                            static_cast<double>(r.anchor.peak_growth_kib)));
  }
  long most_kib = 0;
  for (const Row& r : rows) most_kib = std::max(most_kib, r.ours.peak_growth_kib);
  // On a machine busy with other work the wall times mostly say how long a
  // walk waited for the processor and the disk; the CPU time is its own.
  std::printf("\nworst ratio to fts: wall time %.2f (target: within 2), CPU time %.2f, peak %.2f (target: at most\n"
              "1); largest peak growth of the walk: %.2f MiB\n",
              worst, worst_cpu, worst_peak, mib(most_kib));
  return 0;
}
