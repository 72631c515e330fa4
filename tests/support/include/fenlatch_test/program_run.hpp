#pragma once
// A real program started the way an operator would, watched from outside:
// both of its output streams are collected in the background, and the test
// waits on what it prints and on how it ends.

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenlatch_core/process.hpp"

namespace fenlatch_test {

class ProgramRun {
 public:
  // Spawns `opts` with standard output and error piped (the other options as
  // given); `ok()` is false and `error()` says why when it could not start.
  explicit ProgramRun(fenlatch_core::process::SpawnOptions opts);
  // Kills the program (and its group) when it still runs.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool ok() const { return started_; }
  const std::string& error() const { return error_; }

  // Everything printed so far, both streams interleaved as they arrived.
  std::string output();
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // How it ended, or nothing when it still runs after `limit`. Once it has
  // ended, what it printed last is in `output()` (unless a child of its own
  // keeps its streams open past a short wait).
  std::optional<fenlatch_core::process::ExitStatus> wait_exit(
      std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int sig) { child_.signal(sig); }
  // The program's process id (also after it has ended, until it is reaped).
  pid_t pid() const { return child_.pid(); }
  // SIGKILL and reap.
  void kill();

 private:
  void pump(std::size_t stream);
  bool read_available(std::size_t stream);
  fenlatch_core::process::Child child_;
  bool started_ = false;
  std::string error_;
  std::vector<std::thread> readers_;
  std::mutex mu_;
  // The pipes of standard output and error (-1 once read to their end);
  // read only under `mu_`.
  std::array<int, 2> fds_{-1, -1};
  std::string out_;
  // Output streams read to their end.
  std::size_t drained_ = 0;
};

}  // namespace fenlatch_test
