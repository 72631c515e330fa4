#include "fenlatch_test/support.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fenlatch_test {
namespace fs = std::filesystem;

bool in_sandbox() {
  const char* v = std::getenv("FENLATCH_SANDBOX");
  if (v == nullptr || std::string(v) != "1") return false;
  // The sandbox's shell is PID 1 of its own PID namespace; the variable alone
  // could have leaked from elsewhere.
  const std::string cmdline = read_file("/proc/1/cmdline");
  return cmdline.find("fenlatch-sandbox") != std::string::npos;
}

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string base = (t != nullptr && *t != '\0') ? t : "/tmp";
  std::string tmpl = base + "/fenlatch-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

void make_folder_chain(const fs::path& dir, std::size_t depth, const std::string& name) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dir;
  for (std::size_t level = 0; level < depth; ++level) {
    const int next = ::mkdirat(fd, name.c_str(), 0755) == 0
                         ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1;
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << level << ": " << std::strerror(errno);
    fd = next;
  }
  ::close(fd);
}

const std::vector<FolderSwap>& folder_swaps() {
  static const std::vector<FolderSwap> swaps = {
      {"a folder", [](const fs::path& at, const fs::path& other) { fs::rename(other, at); }},
      {"a link to a folder", [](const fs::path& at, const fs::path& other) { fs::create_directory_symlink(other, at); }},
  };
  return swaps;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

// The kernel's parent-death signal fires when the thread that started the
// child ends, not the process; test code starts servers from pool threads
// that come and go. So every test server is started from this one thread,
// which waits for work as long as the process lives. Its state is never
// freed: the thread still uses it while the process exits.
class ServerSpawner {
 public:
  static ServerSpawner& instance() {
    static ServerSpawner* spawner = new ServerSpawner();
    return *spawner;
  }

  fenlatch_core::Result<fenlatch_core::process::Child> spawn(const fenlatch_core::process::SpawnOptions& opts) {
    std::packaged_task<fenlatch_core::Result<fenlatch_core::process::Child>()> task(
        [&opts] { return fenlatch_core::process::spawn(opts); });
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return done.get();
  }

 private:
  ServerSpawner() { std::thread([this] { run(); }).detach(); }

  [[noreturn]] void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<fenlatch_core::Result<fenlatch_core::process::Child>()>> tasks_;
};

}  // namespace

fenlatch_core::Result<fenlatch_core::process::Child> spawn_test_server(fenlatch_core::process::SpawnOptions opts) {
  std::vector<std::string> argv{"setpriv", "--pdeathsig", "KILL", "--"};
  argv.insert(argv.end(), std::make_move_iterator(opts.argv.begin()), std::make_move_iterator(opts.argv.end()));
  opts.argv = std::move(argv);
  return ServerSpawner::instance().spawn(opts);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
  }
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

fs::path program_path(const std::string& name) { return fs::path(FENLATCH_BIN_DIR) / name; }

void install_program(const fs::path& from, const fs::path& to) {
  static std::atomic<unsigned> installed{0};
  // A name of its own beside the target (the same file system, so the move
  // is a rename), never one another install in this process could pick.
  const fs::path fresh = to.parent_path() / ("." + to.filename().string() + ".installing-" +
                                             std::to_string(::getpid()) + "-" + std::to_string(installed++));
  fs::copy_file(from, fresh);
  fs::rename(fresh, to);
}

void replace_file(const fs::path& p, const std::string& content, mode_t mode) {
  static std::atomic<unsigned> written{0};
  const fs::path fresh = p.parent_path() / ("." + p.filename().string() + ".writing-" + std::to_string(::getpid()) +
                                            "-" + std::to_string(written++));
  write_file(fresh, content);
  if (::chmod(fresh.c_str(), mode) != 0) throw fs::filesystem_error("chmod", fresh, std::error_code(errno, std::generic_category()));
  fs::rename(fresh, p);
}

bool remove_folder_while_written(const fs::path& dir, std::chrono::milliseconds limit, std::error_code* error) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  for (;;) {
    ec.clear();
    fs::remove_all(dir, ec);
    if (!ec) return true;
    // Only what was written during this pass is left for the next one.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (error != nullptr) *error = ec;
  return false;
}

}  // namespace fenlatch_test
