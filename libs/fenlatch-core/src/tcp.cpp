#include "fenlatch_core/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fenlatch_core::tcp {

namespace {
Status set_int_option(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    const int err = errno;
    return Error(std::string("could not set ") + what + ": " + std::strerror(err), err);
  }
  return {};
}
}  // namespace

Status set_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                     std::chrono::seconds interval) {
  const int fd = socket.native_handle();
  if (auto s = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !s) return s;
#if defined(__APPLE__)
  // macOS names the idle time TCP_KEEPALIVE.
  if (auto s = set_int_option(fd, IPPROTO_TCP, TCP_KEEPALIVE, static_cast<int>(idle.count()), "TCP_KEEPALIVE"); !s)
    return s;
#else
  if (auto s = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count()), "TCP_KEEPIDLE"); !s)
    return s;
#endif
  return set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()), "TCP_KEEPINTVL");
}

}  // namespace fenlatch_core::tcp
