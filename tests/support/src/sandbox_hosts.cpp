#include "fenlatch_test/sandbox_hosts.hpp"

#include <stdlib.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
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

fenlatch_core::Result<std::unique_ptr<SilentNameServer>> SilentNameServer::start(int timeout_seconds) {
  if (!in_sandbox()) return fenlatch_core::Error("SilentNameServer: only inside the sandbox");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fenlatch_core::Error(std::string("socket: ") + std::strerror(errno), errno);
  std::unique_ptr<SilentNameServer> server(new SilentNameServer(fd));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fenlatch_core::Error(std::string("binding 127.0.0.1:53: ") + std::strerror(errno), errno);
  }
  std::string copy = "/tmp/fenlatch-resolv-XXXXXX";
  const int tmp = ::mkstemp(copy.data());
  if (tmp < 0) return fenlatch_core::Error(std::string("mkstemp: ") + std::strerror(errno), errno);
  ::close(tmp);
  write_file(copy, "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeout_seconds) + " attempts:2\n");
  if (::mount(copy.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return fenlatch_core::Error(std::string("bind-mounting /etc/resolv.conf: ") + std::strerror(errno), errno);
  }
  return server;
}

SilentNameServer::~SilentNameServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace fenlatch_test
