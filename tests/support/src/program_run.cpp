#include "fenlatch_test/program_run.hpp"

#include <unistd.h>

#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

namespace proc = fenlatch_core::process;

ProgramRun::ProgramRun(proc::SpawnOptions opts) {
  opts.stdout_mode = proc::Stdio::Pipe;
  opts.stderr_mode = proc::Stdio::Pipe;
  auto c = proc::spawn(opts);
  if (!c) {
    error_ = c.error().message;
    return;
  }
  child_ = std::move(c).value();
  started_ = true;
  readers_.emplace_back([this, fd = child_.take_stdout_fd()] { pump(fd); });
  readers_.emplace_back([this, fd = child_.take_stderr_fd()] { pump(fd); });
}

ProgramRun::~ProgramRun() {
  kill();
  for (auto& t : readers_) t.join();
}

void ProgramRun::pump(int fd) {
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    std::lock_guard lock(mu_);
    out_.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  ++drained_;
}

std::string ProgramRun::output() {
  std::lock_guard lock(mu_);
  return out_;
}

bool ProgramRun::wait_for_text(const std::string& text, std::chrono::milliseconds limit) {
  return wait_until([&] { return output().find(text) != std::string::npos; }, limit);
}

std::optional<proc::ExitStatus> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
  std::optional<proc::ExitStatus> st;
  wait_until(
      [&] {
        auto r = child_.try_wait();
        if (r.ok() && r->has_value()) st = **r;
        return st.has_value();
      },
      limit);
  // The reader threads may not have taken the last lines from the pipes yet
  // when the exit is seen; a child that inherited the streams can hold them
  // open, so the wait is bounded.
  if (st) {
    (void)wait_until(
        [&] {
          std::lock_guard lock(mu_);
          return drained_ == readers_.size();
        },
        std::chrono::seconds(2));
  }
  return st;
}

void ProgramRun::kill() {
  if (started_) child_.kill_and_reap(std::chrono::milliseconds(2000));
}

}  // namespace fenlatch_test
