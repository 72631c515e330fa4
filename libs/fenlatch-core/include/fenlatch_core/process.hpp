#pragma once
// The one way the suite starts child processes: posix_spawn with explicit
// arguments, environment overrides, stdin from the null device, each output
// stream inherited, piped or discarded, an optional process group of its own,
// and no inherited descriptor beyond 0-2 (a listening socket must never leak
// into a child). Never waits on "any child".

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::process {

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // Added to (or replacing in) the parent's environment for the child only.
  std::map<std::string, std::string> env_overrides;
  // Removed from the child's environment.
  std::vector<std::string> env_remove;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  bool new_process_group = false;
  std::optional<std::filesystem::path> working_dir;
  // When set, the child runs exactly this open program file (argv[0] is then
  // only the name the program sees): the path is not looked up again, so
  // nothing done to it after a check can change what runs. The file reaches
  // the program as descriptor 3, which a script's interpreter reads it from.
  // Unset, a program path that `utils::hold_checked_program` holds open runs
  // as that held file all the same: by its own name in its held folder while
  // that name still names the file (so the process table shows the
  // program's name; a child found running another file is ended and the
  // start fails), else from the open file. The folder reaches a script's
  // interpreter as descriptor 3 and no other program.
  int program_fd = -1;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // normal exit: code is valid
  int code = 0;
  int signal = 0;  // killed by this signal when !exited
  bool success() const { return exited && code == 0; }
  std::string describe() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when its handle is dropped is killed and reaped, so
  // no zombie and no orphan outlives the handle.
  ~Child();

  pid_t pid() const { return pid_; }
  // Read ends of the piped streams (-1 when not piped); owned by the Child
  // unless taken.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  int take_stdout_fd();
  int take_stderr_fd();
  // A pidfd for the child (Linux), -1 when unavailable: readable when it ends.
  int pidfd() const { return pidfd_; }

  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // Reaps without blocking: a status when it has ended, nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  bool has_exited() const { return status_.has_value(); }
  std::optional<ExitStatus> status() const { return status_; }

  // SIGKILL to the child's process group (when it has one) and to the child.
  void kill();
  // SIGKILL to the child's process group (when it has one), also after the
  // child itself has been reaped: what it started may outlive it in the
  // group. Call it right after seeing the child end, while the group's id
  // cannot yet have passed to a stranger.
  void kill_group();
  // SIGKILL, then up to `limit` of non-blocking reaping, checked every `step`.
  void kill_and_reap(std::chrono::milliseconds limit = std::chrono::milliseconds(200),
                     std::chrono::milliseconds step = std::chrono::milliseconds(25));
  // Any signal to the child alone.
  void signal(int sig);

 private:
  friend Result<Child> spawn(const SpawnOptions& opts);
  void close_fds();
  pid_t pid_ = -1;
  bool own_group_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
};

Result<Child> spawn(const SpawnOptions& opts);

// SIGKILL to every child started through spawn() that has not been reaped
// yet (and to its group when it has one of its own). For the ways a program
// ends without unwinding (an immediate exit after a stop request), so that no
// child it started, an engine holding a repository lock say, outlives it.
void kill_running_children() noexcept;

// Makes this process the one that adopts whatever its descendants leave
// behind when they die (a program an agent started in a group of its own,
// say), instead of the system's first process. False where the system
// cannot do so.
bool adopt_orphans_of_descendants() noexcept;

// Waits, without blocking longer than `limit`, until every child started
// through spawn() has been reaped (after kill_running_children, say): only a
// dead child's own children come to the adopter, so a sweep of adopted
// orphans after this one finds what the killed children left behind.
void reap_running_children(std::chrono::milliseconds limit) noexcept;

// A child of this process that spawn() did not start: an orphan adopted from
// a descendant that died. Named by its start time too, so that a reused pid
// is never taken for it.
struct AdoptedProcess {
  pid_t pid = 0;
  unsigned long long start_time = 0;  // clock ticks after boot
  bool ended = false;                 // a zombie waiting to be reaped
  auto operator<=>(const AdoptedProcess& o) const {
    return std::pair(pid, start_time) <=> std::pair(o.pid, o.start_time);
  }
  bool operator==(const AdoptedProcess& o) const { return pid == o.pid && start_time == o.start_time; }
};

// Every adopted orphan of this process right now; those that already ended
// are reaped on the way and not listed.
std::vector<AdoptedProcess> adopted_orphans() noexcept;

// One process below this one in the process tree, as a single look at the
// system's process table found it.
struct Descendant {
  AdoptedProcess process;  // `ended`: a zombie not yet reaped
  pid_t parent = 0;        // this process's own pid for a child
  pid_t session = 0;
  bool started = false;    // a child spawn() started and that is not reaped yet
};

// Every descendant of this process right now, parents before their
// children. Adopted orphans that already ended are reaped on the way and not
// listed; a started child is listed as ended when it was found so at a
// second look after the walk (so that an orphan the walk found adopted never
// shows beside its dead parent still living).
std::vector<Descendant> descendants() noexcept;

// Kills each of `processes` that still runs as the same process (its pid and
// start time), with the process group it leads, and reaps those that are
// children of this process, all within at most 200 ms.
void end_descendants(const std::vector<AdoptedProcess>& processes) noexcept;

// Runs a program to its end and keeps both outputs. With a time limit the
// child (in a group of its own, so that whatever it started goes too) is
// killed when the limit passes and the result is an error saying so, with the
// code ETIMEDOUT. A program that cannot be started gives its errno as code.
// With an output limit each stream keeps at most that many bytes; the rest
// is read and dropped (the program runs on undisturbed) and only counted.
struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
  // Bytes each stream delivered, the dropped ones included.
  std::size_t out_total = 0;
  std::size_t err_total = 0;
  bool truncated() const { return out_total > out.size() || err_total > err.size(); }
};
inline constexpr std::size_t NO_OUTPUT_LIMIT = static_cast<std::size_t>(-1);
Result<Captured> run_capture(const SpawnOptions& opts,
                             std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                             std::size_t output_limit = NO_OUTPUT_LIMIT);

// Resolves a bare program name through PATH to an executable file; a name
// with a "/" is returned when it is executable.
std::optional<std::filesystem::path> find_in_path(const std::string& name);

// The absolute path of the running program.
std::filesystem::path current_exe_path();

}  // namespace fenlatch_core::process
