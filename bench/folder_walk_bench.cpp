// Memory and time of the core library's folder walk (`folder_size`, which
// the cache statistics use, and the removal the cache purge uses) over a
// deep and wide tree: LEVELS folders in a chain, each holding NAMES files
// with names of NAME_LENGTH characters beside the next folder. A walk that
// held every folder's whole listing on its way down would hold all those
// names at the deepest folder; the figure printed for that is their total
// length. Two anchors, walked the same way in the same run: one level of the
// chain alone (a folder of NAMES files), against which a walk that grows with
// depth shows a ratio near LEVELS and a bounded one a small constant; and one
// flat folder holding as many files as the whole chain with names as long,
// the most one folder's listing makes the walk hold. Printed: each walk's
// growth of peak and of current resident memory, its wall and CPU time, and
// the chain's figures against the anchors'.
//
//   build/bin/folder_walk_bench [LEVELS [NAMES [NAME_LENGTH]]]
//
// defaults 400 1000 200 (400 000 files); e.g. 40 200 200 for a quick run.
// Everything happens in a fresh folder under $TMPDIR (or /tmp), removed at
// the end; the files are empty but for a length set with ftruncate.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "fenlatch_core/folders.hpp"

namespace utils = fenlatch_core::utils;
namespace fs = std::filesystem;

namespace {

constexpr int OPEN_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The next level's folder sorts before the files, so each folder the walk
// goes down from still has all its names ahead: the most the walk may keep
// of the folders above.
constexpr const char* NEXT_LEVEL = "d";

struct Shape {
  long levels = 400;
  long names = 1000;
  long name_length = 200;
};

// A file name of exactly `length` characters, unique by `index`.
std::string file_name(long index, long length) {
  std::string name = "f" + std::to_string(index);
  name.resize(static_cast<std::size_t>(length), 'x');
  return name;
}

// Lengths differ from file to file so that a sum that skipped or repeated
// files would not come out right by chance.
std::uint64_t file_length(long index) { return 1 + static_cast<std::uint64_t>(index % 509); }

struct Built {
  std::uint64_t bytes = 0;       // the files' lengths
  std::uint64_t name_bytes = 0;  // every name in every listing
};

bool fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "%s %s: %s\n", what, name.c_str(), std::strerror(errno));
  return false;
}

bool add_files(int dir_fd, long first, long count, long name_length, Built& built) {
  for (long i = first; i < first + count; ++i) {
    const std::string name = file_name(i, name_length);
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail("create", name);
    const bool sized = ::ftruncate(fd, static_cast<off_t>(file_length(i))) == 0;
    ::close(fd);
    if (!sized) return fail("set the length of", name);
    built.bytes += file_length(i);
    built.name_bytes += name.size();
  }
  return true;
}

// `levels` folders in a chain under `name`, each with `names` files.
bool build_chain(int root_fd, const std::string& name, long levels, long names, long name_length,
                 Built& built) {
  if (::mkdirat(root_fd, name.c_str(), 0755) != 0) return fail("create", name);
  int fd = ::openat(root_fd, name.c_str(), OPEN_FOLDER);
  if (fd < 0) return fail("open", name);
  for (long level = 0; level < levels; ++level) {
    if (!add_files(fd, level * names, names, name_length, built)) {
      ::close(fd);
      return false;
    }
    if (level + 1 == levels) break;
    const int next = ::mkdirat(fd, NEXT_LEVEL, 0755) == 0 ? ::openat(fd, NEXT_LEVEL, OPEN_FOLDER) : -1;
    if (next < 0) {
      ::close(fd);
      return fail("create the next level at level", std::to_string(level));
    }
    built.name_bytes += std::strlen(NEXT_LEVEL);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  return true;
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
  long left_kib = 0;
  double wall_s = 0;
  double cpu_s = 0;
  char error[512] = {};
};

// Runs `walk` in a child process of its own, so that what one walk leaves in
// the allocator does not lower the figures of the next. Before measuring, the
// child walks and removes the small tree `warm_name`: the walk's code and the
// allocator's first pages are then resident already and do not count.
Measured measure(int root_fd, const std::string& warm_name,
                 const std::function<fenlatch_core::Result<std::uint64_t>()>& walk) {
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
    const int warm_fd = ::openat(root_fd, warm_name.c_str(), OPEN_FOLDER);
    if (warm_fd >= 0) {
      (void)utils::folder_size(warm_fd);
      ::close(warm_fd);
    }
    (void)utils::remove_tree_at(root_fd, warm_name);
    m.peak_reset = reset_peak();
    const Memory before = read_memory();
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto result = walk();
    const auto end = std::chrono::steady_clock::now();
    const double cpu_end = cpu_seconds();
    const Memory after = read_memory();
    m.wall_s = std::chrono::duration<double>(end - start).count();
    m.cpu_s = cpu_end - cpu_start;
    m.peak_growth_kib = after.hwm_kib - before.rss_kib;
    m.left_kib = after.rss_kib - before.rss_kib;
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

// The two walks a tree goes through: sized, then removed.
Measured measure_size(int root_fd, const std::string& warm, const std::string& tree) {
  return measure(root_fd, warm, [root_fd, tree]() -> fenlatch_core::Result<std::uint64_t> {
    const int fd = ::openat(root_fd, tree.c_str(), OPEN_FOLDER);
    if (fd < 0) return fenlatch_core::Error("open " + tree + ": " + std::strerror(errno), errno);
    auto size = utils::folder_size(fd);
    ::close(fd);
    return size;
  });
}

Measured measure_removal(int root_fd, const std::string& warm, const std::string& tree) {
  return measure(root_fd, warm, [root_fd, tree]() -> fenlatch_core::Result<std::uint64_t> {
    if (auto removed = utils::remove_tree_at(root_fd, tree); !removed.ok()) return removed.error();
    return std::uint64_t{0};
  });
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void print_row(const char* what, const Measured& m) {
  std::printf("  %-26s %9.2f MiB %9.2f MiB %9.3f s %9.3f s\n", what, mib(m.peak_growth_kib), mib(m.left_kib),
              m.wall_s, m.cpu_s);
}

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

bool parse(int argc, char** argv, Shape& shape) {
  long* fields[] = {&shape.levels, &shape.names, &shape.name_length};
  for (int i = 1; i < argc; ++i) {
    if (i > 3) return false;
    char* end = nullptr;
    const long v = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || v < 1) return false;
    *fields[i - 1] = v;
  }
  // Room for the longest index in a name, and the system's limit on a name.
  return shape.name_length >= 12 && shape.name_length <= 255;
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape;
  if (!parse(argc, argv, shape)) {
    std::fprintf(stderr, "usage: %s [LEVELS [NAMES [NAME_LENGTH (12..255)]]]\n", argv[0]);
    return 2;
  }
  ScratchFolder scratch;
  if (scratch.fd() < 0) {
    std::fprintf(stderr, "cannot create a scratch folder under $TMPDIR or /tmp: %s\n", std::strerror(errno));
    return 1;
  }
  const long files = shape.levels * shape.names;
  std::printf("folder walk: a chain of %ld levels x %ld files with names of %ld characters (%ld files);\n",
              shape.levels, shape.names, shape.name_length, files);
  std::printf(
      "anchors: one level of the chain alone, and one flat folder of %ld files with names as long;\n"
      "scratch folder %s\n",
      files, scratch.path().c_str());
  std::fflush(stdout);

  // Small trees each measuring process walks first (see `measure`).
  for (const char* warm : {"warm1", "warm2", "warm3", "warm4", "warm5", "warm6", "warm7"}) {
    Built ignored;
    if (!build_chain(scratch.fd(), warm, 3, 3, shape.name_length, ignored)) return 1;
  }
  if (::mkdirat(scratch.fd(), "empty", 0755) != 0) {
    fail("create", "empty");
    return 1;
  }

  Built deep;
  auto start = std::chrono::steady_clock::now();
  if (!build_chain(scratch.fd(), "deep", shape.levels, shape.names, shape.name_length, deep)) return 1;
  const double deep_build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Built level;
  if (!build_chain(scratch.fd(), "level", 1, shape.names, shape.name_length, level)) return 1;
  Built flat;
  start = std::chrono::steady_clock::now();
  if (!build_chain(scratch.fd(), "flat", 1, files, shape.name_length, flat)) return 1;
  const double flat_build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("built in %.1f s (chain) and %.1f s (flat); files hold %llu bytes in each\n", deep_build_s,
              flat_build_s, static_cast<unsigned long long>(deep.bytes));
  std::printf(
      "names in the listings on the chain's deepest path: %llu bytes (%.1f MiB), what a walk holding\n"
      "  every listing on its path would hold there, before the cost of keeping each name\n",
      static_cast<unsigned long long>(deep.name_bytes), static_cast<double>(deep.name_bytes) / (1 << 20));
  std::fflush(stdout);

  const Measured floor = measure_size(scratch.fd(), "warm1", "empty");
  const Measured deep_size = measure_size(scratch.fd(), "warm2", "deep");
  const Measured level_size = measure_size(scratch.fd(), "warm3", "level");
  const Measured flat_size = measure_size(scratch.fd(), "warm4", "flat");
  const Measured deep_removal = measure_removal(scratch.fd(), "warm5", "deep");
  const Measured level_removal = measure_removal(scratch.fd(), "warm6", "level");
  const Measured flat_removal = measure_removal(scratch.fd(), "warm7", "flat");

  bool good = true;
  auto check = [&good](const char* what, const Measured& m, std::uint64_t expected) {
    if (!m.ok) {
      std::fprintf(stderr, "%s failed: %s\n", what, m.error);
      good = false;
    } else if (m.value != expected) {
      std::fprintf(stderr, "%s gave %llu, expected %llu\n", what, static_cast<unsigned long long>(m.value),
                   static_cast<unsigned long long>(expected));
      good = false;
    }
  };
  check("folder_size of the empty folder", floor, 0);
  check("folder_size of the chain", deep_size, deep.bytes);
  check("folder_size of the one level", level_size, level.bytes);
  check("folder_size of the flat folder", flat_size, flat.bytes);
  check("removal of the chain", deep_removal, 0);
  check("removal of the one level", level_removal, 0);
  check("removal of the flat folder", flat_removal, 0);
  struct stat st;
  for (const char* tree : {"deep", "level", "flat"}) {
    if (::fstatat(scratch.fd(), tree, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      std::fprintf(stderr, "%s is still there after its removal\n", tree);
      good = false;
    }
  }
  if (!good) return 1;
  if (!deep_size.peak_reset) {
    std::printf(
        "note: /proc/self/clear_refs refused; peaks include what each process held before its walk\n");
  }

  std::printf("\n  %-26s %13s %13s %11s %11s\n", "walk", "peak growth", "left after", "wall", "CPU");
  print_row("folder_size, empty folder", floor);
  print_row("folder_size, chain", deep_size);
  print_row("folder_size, one level", level_size);
  print_row("folder_size, flat", flat_size);
  print_row("removal, chain", deep_removal);
  print_row("removal, one level", level_removal);
  print_row("removal, flat", flat_removal);

  const double names_kib = static_cast<double>(deep.name_bytes) / 1024.0;
  const double levels = static_cast<double>(shape.levels);
  std::printf("\nchain / one level (peak growth; time per file):\n");
  std::printf("  folder_size: peak growth %.3f, wall %.3f, CPU %.3f\n",
              ratio(deep_size.peak_growth_kib, level_size.peak_growth_kib),
              ratio(deep_size.wall_s / levels, level_size.wall_s),
              ratio(deep_size.cpu_s / levels, level_size.cpu_s));
  std::printf("  removal:     peak growth %.3f, wall %.3f, CPU %.3f\n",
              ratio(deep_removal.peak_growth_kib, level_removal.peak_growth_kib),
              ratio(deep_removal.wall_s / levels, level_removal.wall_s),
              ratio(deep_removal.cpu_s / levels, level_removal.cpu_s));
  std::printf("chain / flat folder of as many files:\n");
  std::printf("  folder_size: peak growth %.3f, wall %.3f, CPU %.3f\n",
              ratio(deep_size.peak_growth_kib, flat_size.peak_growth_kib),
              ratio(deep_size.wall_s, flat_size.wall_s), ratio(deep_size.cpu_s, flat_size.cpu_s));
  std::printf("  removal:     peak growth %.3f, wall %.3f, CPU %.3f\n",
              ratio(deep_removal.peak_growth_kib, flat_removal.peak_growth_kib),
              ratio(deep_removal.wall_s, flat_removal.wall_s), ratio(deep_removal.cpu_s, flat_removal.cpu_s));
  std::printf("chain's peak growth / names on its deepest path: folder_size %.4f, removal %.4f\n",
              ratio(deep_size.peak_growth_kib, names_kib), ratio(deep_removal.peak_growth_kib, names_kib));
  return 0;
}
