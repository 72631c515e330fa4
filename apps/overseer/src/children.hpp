#pragma once
// What the watchdog needs of the operating system to run its children,
// behind one interface, so that the supervision rules can be driven against
// fake children whose lives a test scripts.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"

namespace overseer {

using fenlatch_core::Result;
using fenlatch_core::process::ExitStatus;

// One started child in a process group of its own.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual pid_t pid() const = 0;
  // Without waiting: the exit status once the child has ended (and is
  // reaped), nothing while it runs, an error when its state cannot be read.
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  // SIGKILL to the child's group and to the child unless its end has been
  // seen, then at most 200 ms of reaping without blocking, every 25 ms.
  virtual void kill_and_reap() = 0;
  // SIGKILL to the child's group and to the child unless its end has been
  // seen; no waiting.
  virtual void kill() = 0;
  // SIGKILL to what is left of the child's group once the child has ended:
  // a dead agent's engine or helper must not live on beside its successor.
  virtual void end_group() = 0;
};

class ChildLauncher {
 public:
  virtual ~ChildLauncher() = default;
  // Whether any file-system entry exists at `path`.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Starts `opts` (always in a new process group of its own); an error with
  // the system's text when the program cannot be started.
  virtual Result<std::unique_ptr<ChildProcess>> spawn(fenlatch_core::process::SpawnOptions opts) = 0;
  // Whether a TCP listener can be bound on 127.0.0.1 at `port` right now.
  virtual bool port_free(std::uint16_t port) = 0;
};

// Every child in `children` killed, in the order given, and then all of them
// reaped together within the one limit of a single kill (200 ms, looked at
// every 25 ms): a teardown that kills six children at once must not wait for
// each in turn.
void kill_and_reap_together(const std::vector<ChildProcess*>& children);

// The real thing: the suite's process layer and real sockets.
std::unique_ptr<ChildLauncher> system_launcher();

// True when a TCP listener can be bound on 127.0.0.1 at `port`; the listener
// is closed again at once.
bool is_local_port_free(std::uint16_t port);

// The raw wait status a status came from, as the exit lines show it.
int raw_wait_status(const ExitStatus& status);
// "ExitStatus(unix_wait_status(N))".
std::string describe_wait_status(const ExitStatus& status);

}  // namespace overseer
