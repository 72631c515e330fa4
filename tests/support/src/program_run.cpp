#include "fenlatch_test/program_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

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
  fds_ = {child_.take_stdout_fd(), child_.take_stderr_fd()};
  for (const int fd : fds_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (std::size_t i = 0; i < fds_.size(); ++i) readers_.emplace_back([this, i] { pump(i); });
}

ProgramRun::~ProgramRun() {
  kill();
  for (auto& t : readers_) t.join();
}

void ProgramRun::pump(std::size_t stream) {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = fds_[stream];
    }
    if (fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
    std::lock_guard lock(mu_);
    if (read_available(stream)) {
      // Only this thread closes the pipe: it may wait on it in poll().
      ::close(fds_[stream]);
      fds_[stream] = -1;
    }
  }
  std::lock_guard lock(mu_);
  if (fds_[stream] >= 0) {
    ::close(fds_[stream]);
    fds_[stream] = -1;
  }
  ++drained_;
}

// Takes what the pipe holds now, under the lock: a reader thread and a call
// of `output()` never hold different parts of the stream at once, so the
// text stays in order. True at the stream's end.
bool ProgramRun::read_available(std::size_t stream) {
  char buf[65536];
  if (fds_[stream] < 0) return false;
  for (;;) {
    const ssize_t n = ::read(fds_[stream], buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

std::string ProgramRun::output() {
  std::lock_guard lock(mu_);
  // Whatever the program wrote before this call is in the pipes or already
  // taken from them: read it now rather than when a reader thread next runs,
  // so a line printed before an effect the caller has seen is always here.
  for (std::size_t i = 0; i < fds_.size(); ++i) (void)read_available(i);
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
