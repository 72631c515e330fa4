#include "children.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "fenlatch_core/utils.hpp"

namespace overseer {

namespace proc = fenlatch_core::process;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds KILL_REAP_LIMIT{200};
constexpr std::chrono::milliseconds KILL_REAP_STEP{25};

class SystemChild final : public ChildProcess {
 public:
  explicit SystemChild(proc::Child child) : child_(std::move(child)) {}
  pid_t pid() const override { return child_.pid(); }
  Result<std::optional<ExitStatus>> try_wait() override { return child_.try_wait(); }
  void kill_and_reap() override { child_.kill_and_reap(KILL_REAP_LIMIT, KILL_REAP_STEP); }
  void kill() override { child_.kill(); }
  void end_group() override { child_.kill_group(); }

 private:
  proc::Child child_;
};

class SystemLauncher final : public ChildLauncher {
 public:
  bool exists(const fs::path& path) override {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
  }
  Result<std::unique_ptr<ChildProcess>> spawn(proc::SpawnOptions opts) override {
    opts.new_process_group = true;
    auto child = proc::spawn(opts);
    if (!child) return child.error();
    return std::unique_ptr<ChildProcess>(std::make_unique<SystemChild>(std::move(*child)));
  }
  bool port_free(std::uint16_t port) override { return is_local_port_free(port); }
};

}  // namespace

void kill_and_reap_together(const std::vector<ChildProcess*>& children) {
  for (ChildProcess* child : children) child->kill();
  const auto deadline = std::chrono::steady_clock::now() + KILL_REAP_LIMIT;
  for (;;) {
    bool all = true;
    for (ChildProcess* child : children) {
      auto st = child->try_wait();
      // A state that cannot be read counts as not ended.
      if (!st || !st->has_value()) all = false;
    }
    if (all || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(KILL_REAP_STEP);
  }
}

std::unique_ptr<ChildLauncher> system_launcher() { return std::make_unique<SystemLauncher>(); }

bool is_local_port_free(std::uint16_t port) {
  const fenlatch_core::utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  // As a listener would be bound: connections of an earlier server still in
  // TIME_WAIT do not make the port busy, a listening socket does.
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int raw_wait_status(const ExitStatus& status) {
  return status.exited ? (status.code & 0xff) << 8 : status.signal & 0x7f;
}

std::string describe_wait_status(const ExitStatus& status) {
  return "ExitStatus(unix_wait_status(" + std::to_string(raw_wait_status(status)) + "))";
}

}  // namespace overseer
