#pragma once
// The IPv4 loopback address, for tests that use plain sockets.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace fenlatch_test {

// 127.0.0.1 at `port` (0: the system chooses one when the socket is bound).
inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace fenlatch_test
