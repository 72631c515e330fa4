#pragma once
// A look at the process table, for tests of whole programs: which programs
// run, under which process ids, and in which state. In the sandbox only the
// test's own processes are visible.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fenlatch_test {

struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (comm)
  // 'R', 'S', 'D', 'T' (stopped), 't', 'Z' (ended, not yet reaped), ...
  char state = '?';
  pid_t parent = 0;
  // The program file; empty when it cannot be read.
  std::filesystem::path exe;
};

// Every process now, zombies included.
std::vector<ProcessEntry> process_table();

// How many live processes (zombies not counted) have a name that starts with
// `name`.
std::size_t running_processes_named(const std::string& name);

// Process ids of the live processes whose program file is `program`.
std::set<pid_t> pids_of(const std::filesystem::path& program);
// The same among the children of `parent` only: a program's own child that
// has not yet replaced itself with the program it runs still shows the
// parent's program file, and is left out.
std::set<pid_t> pids_of(const std::filesystem::path& program, pid_t parent);

// SIGSTOP to `pid`, then waits until the process is really stopped: a stop
// takes effect a moment after the signal, and until then the process may
// still do what a case means to keep it from. False when it did not stop.
bool stop_process(pid_t pid);

// Whether bytes sent to a stopped process and not yet read by it hold
// `text`: a look into the receive queue of each of its sockets (the queue
// is peeked at, not read). Lets a case be sure that a message reached a
// stopped server before the server dies with it unread.
bool holds_unread(pid_t pid, std::string_view text);

// The processor time (user plus system) a process has used so far, in clock
// ticks; -1 when it cannot be read.
long cpu_ticks(pid_t pid);

// "<pid> <name>" of every process of the sandbox but its first and this
// one: what a program under test left behind.
std::vector<std::string> other_processes();

}  // namespace fenlatch_test
