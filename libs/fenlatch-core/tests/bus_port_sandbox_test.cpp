// The sandbox's bus port stays free for the bus server however often clients
// knock on it while nothing listens (a readiness probe, agents reconnecting
// while the server restarts): a client whose own end were given the bus port
// would connect to itself and keep the server from starting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/loopback.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/support.hpp"

namespace {

TEST(BusPortSandbox, ClientsKnockingWhileNothingListensNeverTakeThePort) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_EQ(nats.port(), 34222);
  // Outgoing connections may only take the bus port or the one after it:
  // without the reservation the kernel's first choice is the bus port itself.
  fenlatch_test::write_file("/proc/sys/net/ipv4/ip_local_port_range", "34222 34223\n");
  for (int i = 0; i < 8; ++i) {
    const fenlatch_core::utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(s.get(), 0);
    sockaddr_in addr = fenlatch_test::loopback_address(nats.port());
    const int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(rc, -1) << "connected from port " << ntohs(local.sin_port);
    EXPECT_EQ(err, ECONNREFUSED) << std::strerror(err);
  }
  auto started = nats.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
}

}  // namespace
