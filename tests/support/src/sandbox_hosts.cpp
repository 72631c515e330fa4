#include "fenlatch_test/sandbox_hosts.hpp"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

fenlatch_core::Status map_host_to_loopback(const std::string& name) {
  if (!in_sandbox()) return fenlatch_core::Error("map_host_to_loopback: only inside the sandbox");
  // The sandbox's /tmp is its own tmpfs: the copy goes away with it.
  std::string copy = "/tmp/fenlatch-hosts-XXXXXX";
  const int fd = ::mkstemp(copy.data());
  if (fd < 0) return fenlatch_core::Error(std::string("mkstemp: ") + std::strerror(errno), errno);
  ::close(fd);
  write_file(copy, read_file("/etc/hosts") + "\n127.0.0.1 " + name + "\n");
  if (::mount(copy.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return fenlatch_core::Error(std::string("bind-mounting /etc/hosts: ") + std::strerror(errno), errno);
  }
  return {};
}

}  // namespace fenlatch_test
