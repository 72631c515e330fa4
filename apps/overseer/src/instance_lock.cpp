#include "instance_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fenlatch_core/instance_guard.hpp"

namespace overseer {

namespace fs = std::filesystem;
using fenlatch_core::utils::UniqueFd;

namespace {

// False when the path does not fit a socket address.
bool make_address(const fs::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

fenlatch_core::Result<fs::path> watchdog_lock_path() {
  auto dir = fenlatch_core::instance_guard::private_lock_dir();
  if (!dir) return dir.error();
  return *dir / WATCHDOG_LOCK_NAME;
}

LockOutcome acquire_watchdog_lock(const fs::path& path) {
  using Kind = LockOutcome::Kind;
  sockaddr_un addr;
  const bool fits = make_address(path, addr);
  if (fits) {
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return LockOutcome{Kind::AnotherInstance, UniqueFd(), {}};
    }
  }
  if (!fits) return LockOutcome{Kind::Failed, UniqueFd(), fenlatch_core::os_error_text(ENAMETOOLONG)};
  // Nobody listens: whatever is at the path is left from a watchdog that
  // ended without cleaning up. What cannot be removed (a folder) is named,
  // rather than left to the bind's "address in use".
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    return LockOutcome{Kind::Failed, UniqueFd(),
                       "cannot remove " + path.string() + ": " + fenlatch_core::os_error_text(e)};
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return LockOutcome{Kind::Failed, UniqueFd(), fenlatch_core::os_error_text(errno)};
  }
  return LockOutcome{Kind::Acquired, std::move(listener), {}};
}

}  // namespace overseer
