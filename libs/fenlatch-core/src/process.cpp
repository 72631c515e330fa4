#include "fenlatch_core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fenlatch_core/program_trust.hpp"
#include "fenlatch_core/utils.hpp"

extern char** environ;

namespace fenlatch_core::process {
namespace fs = std::filesystem;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

Error errno_error(const std::string& what, int err) { return Error(what + ": " + os_error_text(err), err); }

std::vector<std::string> build_environment(const SpawnOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& name : opts.env_remove) env.erase(name);
  for (const auto& [k, v] : opts.env_overrides) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Error timed_out(const SpawnOptions& opts, std::chrono::milliseconds limit) {
  return Error("'" + opts.argv[0] + "' timed out after " + std::to_string(limit.count()) + " ms", ETIMEDOUT);
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Where a program run from its open file finds that file, or a program run
// by name its folder.
constexpr int PROGRAM_FD_IN_CHILD = 3;
#if defined(O_PATH)
constexpr int FOLDER_IN_CHILD_FLAGS = O_PATH | O_DIRECTORY;
#else
constexpr int FOLDER_IN_CHILD_FLAGS = O_RDONLY | O_DIRECTORY;
#endif

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the held program's name in its held folder still names its
// checked file (and is no link).
bool still_named(const utils::CheckedProgram& program) {
  if (program.folder.get() < 0 || program.name.empty()) return false;
  struct stat file {};
  struct stat named {};
  if (::fstat(program.file.get(), &file) != 0) return false;
  if (::fstatat(program.folder.get(), program.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(named.st_mode) && same_file(named, file);
}

// Whether the open program file begins with "#!": its interpreter then
// opens it again by the name it was started under.
bool reads_as_script(int fd) {
  char head[2] = {};
  return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// Whether the process `pid` runs the open file `fd` (true when that cannot
// be told any more: the process has already ended).
bool runs_file(pid_t pid, int fd) {
  struct stat file {};
  struct stat running {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (::fstat(fd, &file) != 0 || ::stat(exe.c_str(), &running) != 0) return true;
  return same_file(file, running);
}

// Children started and not yet reaped: pid -> runs in a group of its own.
std::mutex g_children_mutex;
std::unordered_map<pid_t, bool>& running_children() {
  static auto* children = new std::unordered_map<pid_t, bool>();  // never destroyed: used at exit
  return *children;
}

void forget_child(pid_t pid) {
  std::lock_guard lk(g_children_mutex);
  running_children().erase(pid);
}

}  // namespace

bool adopt_orphans_of_descendants() noexcept { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

namespace {

// "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
// cmajflt utime stime cutime cstime priority nice threads itrealvalue
// starttime ...": the name may hold anything, so the fields are read after
// its last parenthesis.
struct StatFields {
  char state = '?';
  pid_t parent = 0;
  pid_t session = 0;
  unsigned long long start_time = 0;
};

std::optional<StatFields> read_stat(const fs::path& stat_path) {
  std::ifstream in(stat_path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  StatFields f;
  std::string skip;
  rest >> f.state >> f.parent >> skip >> f.session;
  // Fields 7 to 21 lie between the session and the start time.
  for (int i = 7; i <= 21 && rest; ++i) rest >> skip;
  rest >> f.start_time;
  if (!rest) return std::nullopt;
  return f;
}

std::optional<StatFields> read_stat(pid_t pid) {
  return read_stat(fs::path("/proc") / std::to_string(pid) / "stat");
}

void reap_now(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace

void reap_running_children(std::chrono::milliseconds limit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(g_children_mutex);
      auto& children = running_children();
      for (auto it = children.begin(); it != children.end();) {
        int st = 0;
        const pid_t r = ::waitpid(it->first, &st, WNOHANG);
        // Reaped now, or not ours to wait for any more.
        if (r == it->first || (r < 0 && errno == ECHILD)) {
          it = children.erase(it);
        } else {
          ++it;
        }
      }
      if (children.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<Descendant> descendants() noexcept {
  const pid_t self = ::getpid();
  std::vector<Descendant> found;
  // Held through the look: a child just started must never be taken for an
  // orphan before it is tracked.
  std::lock_guard lk(g_children_mutex);
  try {
    std::unordered_map<pid_t, StatFields> table;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (const auto fields = read_stat(it->path() / "stat"))
        table.emplace(static_cast<pid_t>(std::stol(name)), *fields);
    }
    // Parents before children: each round takes the processes whose parent
    // is this one or was taken by the round before. A process whose parent
    // the walk did not see (started or gone meanwhile) waits for the next look.
    std::unordered_set<pid_t> taken{self};
    std::unordered_set<pid_t> round{self};
    while (!round.empty()) {
      std::unordered_set<pid_t> next;
      for (const auto& [pid, fields] : table) {
        if (taken.count(pid) != 0 || round.count(fields.parent) == 0) continue;
        Descendant d;
        d.process = AdoptedProcess{pid, fields.start_time, fields.state == 'Z'};
        d.parent = fields.parent;
        d.session = fields.session;
        d.started = fields.parent == self && running_children().count(pid) != 0;
        if (fields.parent == self && !d.started && d.process.ended) {
          reap_now(pid);
          continue;
        }
        taken.insert(pid);
        next.insert(pid);
        found.push_back(d);
      }
      round.swap(next);
    }
    for (Descendant& d : found) {
      if (!d.started || d.process.ended) continue;
      const auto now = read_stat(d.process.pid);
      d.process.ended = !now || now->state == 'Z' || now->start_time != d.process.start_time;
    }
  } catch (...) {
  }
  return found;
}

std::vector<AdoptedProcess> adopted_orphans() noexcept {
  const pid_t self = ::getpid();
  std::vector<AdoptedProcess> adopted;
  for (const Descendant& d : descendants()) {
    if (d.parent == self && !d.started) adopted.push_back(d.process);
  }
  return adopted;
}

void end_descendants(const std::vector<AdoptedProcess>& processes) noexcept {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  for (const AdoptedProcess& p : processes) {
    // Only the very process that was listed: its pid may have ended and been
    // given to another meanwhile.
    const auto now = read_stat(p.pid);
    if (!now || now->start_time != p.start_time) continue;
    if (::getpgid(p.pid) == p.pid) ::kill(-p.pid, SIGKILL);
    ::kill(p.pid, SIGKILL);
    if (now->parent == self) children.push_back(p.pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!children.empty()) {
    std::erase_if(children, [](pid_t pid) {
      int st = 0;
      return ::waitpid(pid, &st, WNOHANG) != 0;
    });
    if (children.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void kill_running_children() noexcept {
  std::lock_guard lk(g_children_mutex);
  for (const auto& [pid, own_group] : running_children()) {
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

std::string ExitStatus::describe() const {
  if (exited) return "exit status: " + std::to_string(code);
  return "signal: " + std::to_string(signal);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      own_group_(other.own_group_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      pidfd_(other.pidfd_),
      status_(other.status_) {
  other.pid_ = -1;
  other.out_fd_ = other.err_fd_ = other.pidfd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill_and_reap();
  if (pid_ > 0 && !status_) {
    // Still not reaped after the grace period: block briefly rather than leak
    // a zombie; SIGKILL cannot be caught, so this ends.
    (void)wait();
  }
  close_fds();
}

void Child::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
}

int Child::take_stdout_fd() {
  const int fd = out_fd_;
  out_fd_ = -1;
  return fd;
}

int Child::take_stderr_fd() {
  const int fd = err_fd_;
  err_fd_ = -1;
  return fd;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Error("no child process");
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno_error("waitpid", errno);
  status_ = decode_wait_status(st);
  forget_child(pid_);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return Error("no child process");
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno_error("waitpid", errno);
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode_wait_status(st);
  forget_child(pid_);
  return std::optional<ExitStatus>(*status_);
}

void Child::kill() {
  if (pid_ <= 0 || status_) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void Child::kill_group() {
  if (pid_ > 0 && own_group_) ::kill(-pid_, SIGKILL);
}

void Child::signal(int sig) {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, sig);
}

void Child::kill_and_reap(std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  kill();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = try_wait();
    if (!r || r->has_value()) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(step);
  }
}

Result<Child> spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Error("no program to run");

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (opts.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    cleanup();
    return errno_error("pipe", e);
  }
  if (opts.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    cleanup();
    return errno_error("pipe", e);
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  auto wire = [&](int target, Stdio mode, int pipe_write) {
    switch (mode) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&fa.fa, pipe_write, target);
        break;
    }
  };
  wire(1, opts.stdout_mode, out_pipe[1]);
  wire(2, opts.stderr_mode, err_pipe[1]);
  // Nothing but 0-2 crosses into the child, whatever the parent has open
  // (and the program's folder or file when a script's interpreter must read
  // the program through it).
  // A program checked and held open under this name runs as that file (kept
  // open here until the child has it).
  std::shared_ptr<const utils::CheckedProgram> held;
  int program_fd = opts.program_fd;
  if (program_fd < 0 && opts.argv[0].find('/') != std::string::npos) {
    held = utils::held_program(opts.argv[0]);
    if (held) program_fd = held->file.get();
  }
  const bool from_fd = program_fd >= 0;
  // Started by its own name in its held folder, the program shows that name
  // in the process table; from its descriptor, the descriptor's number.
  const bool by_name = held && still_named(*held);
  const bool interpreted = from_fd && reads_as_script(program_fd);
  if (by_name) {
    // The folder reopened at a fixed number of the child, closed by the
    // start itself unless an interpreter must read the program through it.
    const std::string copy = "/proc/self/fd/" + std::to_string(PROGRAM_FD_IN_CHILD + 1);
    posix_spawn_file_actions_adddup2(&fa.fa, held->folder.get(), PROGRAM_FD_IN_CHILD + 1);
    posix_spawn_file_actions_addopen(&fa.fa, PROGRAM_FD_IN_CHILD, copy.c_str(),
                                     FOLDER_IN_CHILD_FLAGS | (interpreted ? 0 : O_CLOEXEC), 0);
  } else if (from_fd) {
    posix_spawn_file_actions_adddup2(&fa.fa, program_fd, PROGRAM_FD_IN_CHILD);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, from_fd ? PROGRAM_FD_IN_CHILD + 1 : 3);
  if (opts.working_dir) posix_spawn_file_actions_addchdir_np(&fa.fa, opts.working_dir->c_str());

  SpawnAttr sa;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> env_store = build_environment(opts);
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = opts.argv;
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Held until the child is tracked: a look for adopted orphans must never
  // take a child just started for one.
  std::unique_lock tracking(g_children_mutex);
  const bool search = !from_fd && opts.argv[0].find('/') == std::string::npos;
  // The child's own view of the held folder or the open file, not a name
  // that anyone could change in between.
  std::string from_fd_path = "/proc/self/fd/" + std::to_string(PROGRAM_FD_IN_CHILD);
  if (by_name) from_fd_path += "/" + held->name;
  const char* program = from_fd ? from_fd_path.c_str() : argv[0];
  const int rc = search ? posix_spawnp(&pid, program, &fa.fa, &sa.attr, argv.data(), envp.data())
                        : posix_spawn(&pid, program, &fa.fa, &sa.attr, argv.data(), envp.data());
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    cleanup();
    return errno_error("failed to spawn '" + opts.argv[0] + "'", rc);
  }

  running_children()[pid] = opts.new_process_group;
  tracking.unlock();
  Child child;
  child.pid_ = pid;
  child.own_group_ = opts.new_process_group;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  const long pfd = ::syscall(SYS_pidfd_open, pid, 0);
  child.pidfd_ = pfd >= 0 ? static_cast<int>(pfd) : -1;
  if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  // Started by name, the program must be the checked file: a name replaced
  // between the look above and the start ends the child at once. (A script
  // runs as its interpreter, which cannot be compared.)
  if (by_name && !interpreted && !runs_file(pid, held->file.get())) {
    child.kill_and_reap(std::chrono::seconds(5));
    return Error("failed to spawn '" + opts.argv[0] + "': its file was replaced after it was checked", EPERM);
  }
  return child;
}

Result<Captured> run_capture(const SpawnOptions& in, std::optional<std::chrono::milliseconds> time_limit,
                             std::size_t output_limit) {
  SpawnOptions opts = in;
  opts.stdout_mode = Stdio::Pipe;
  opts.stderr_mode = Stdio::Pipe;
  if (time_limit) opts.new_process_group = true;
  auto spawned = spawn(opts);
  if (!spawned) return spawned.error();
  Child child = std::move(spawned).value();

  Captured cap;
  int out = child.take_stdout_fd();
  int err = child.take_stderr_fd();
  const auto deadline = time_limit ? std::chrono::steady_clock::now() + *time_limit
                                   : std::chrono::steady_clock::time_point::max();
  char buf[16384];
  while (out >= 0 || err >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    int timeout_ms = -1;
    if (time_limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        close_fd(out);
        close_fd(err);
        child.kill_and_reap();
        return timed_out(opts, *time_limit);
      }
      timeout_ms = static_cast<int>(left.count());
    }
    const int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close_fd(out);
      close_fd(err);
      return errno_error("poll", e);
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = fds[i].fd == out ? out : err;
      std::string& sink = fds[i].fd == out ? cap.out : cap.err;
      std::size_t& total = fds[i].fd == out ? cap.out_total : cap.err_total;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        const auto got = static_cast<std::size_t>(r);
        total += got;
        if (sink.size() < output_limit) sink.append(buf, std::min(got, output_limit - sink.size()));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
  }
  // Both pipes are closed; the child has exited or is about to.
  if (!time_limit) {
    auto st = child.wait();
    if (!st) return st.error();
    cap.status = *st;
    return cap;
  }
  for (;;) {
    auto st = child.try_wait();
    if (!st) return st.error();
    if (st->has_value()) {
      cap.status = **st;
      return cap;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill_and_reap();
      return timed_out(opts, *time_limit);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<fs::path> find_in_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto executable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return fs::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / name;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

fs::path current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

}  // namespace fenlatch_core::process
