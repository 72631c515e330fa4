// The loopback tunnel proxy against plain clients and destinations on
// 127.0.0.1, at ports the system chooses.

#include "restic_executor/tunnel_proxy.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tunnel_proxy_fixture.hpp"

namespace {

using namespace proxy_test;
using spdlog::level::err;
using spdlog::level::info;
using trp::PROXY_DOWNLOAD_BYTES;
using trp::PROXY_UPLOAD_BYTES;

const std::string NOT_ALLOWED = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
const std::string BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
const std::string GATEWAY_TIMEOUT = "HTTP/1.1 504 Gateway Timeout\r\n\r\n";

bool counters_reach(std::uint64_t up, std::uint64_t down) {
  return fenlatch_test::wait_until([&] { return PROXY_UPLOAD_BYTES.load() == up && PROXY_DOWNLOAD_BYTES.load() == down; });
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
  return text;
}

class TunnelProxyTest : public ::testing::Test {
 protected:
  trp::TunnelProxy start(std::uint64_t limit = 0, std::optional<trp::TunnelProxyTimeLimits> limits = std::nullopt) {
    auto started = limits ? trp::start_restic_backup_tunnel_proxy_for_test(rt.executor(), 0, limit, *limits)
                          : trp::start_restic_backup_tunnel_proxy(rt.executor(), 0, limit);
    if (!started) ADD_FAILURE() << started.error().message;
    return std::move(started).value();
  }
  void stop(trp::TunnelProxy& proxy) { ASSERT_TRUE(rt.run(proxy.stop())) << "stop() did not return"; }

  LogCapture log;
  RuntimeThread rt;
};

// ---- relaying and counting ------------------------------------------------------

TEST_F(TunnelProxyTest, TunnelRelaysAndCountsExactBytesEachWayWhereverTheFirstBytesTravel) {
  const std::string up = pattern(1000, 1);
  const std::string down = pattern(5000, 2);
  std::mutex mutex;
  std::vector<std::string> arrived;
  Destination dest([&](const Socket& s) {
    std::string got = s.read_exact(up.size());
    {
      const std::lock_guard lock(mutex);
      arrived.push_back(got);
    }
    s.send_all(down);
  });

  // How many upload bytes the client sends in the same write as its request
  // (a TLS client's first handshake bytes often travel that way).
  for (std::size_t with_request : {std::size_t{0}, std::size_t{300}, up.size()}) {
    SCOPED_TRACE("bytes sent with the request: " + std::to_string(with_request));
    auto proxy = start();
    EXPECT_EQ(PROXY_UPLOAD_BYTES.load(), 0u);
    EXPECT_EQ(PROXY_DOWNLOAD_BYTES.load(), 0u);
    Socket client = Socket::connect_to(proxy.port());
    ASSERT_TRUE(client.send_all("CONNECT " + dest.address() + " HTTP/1.1\r\nHost: " + dest.address() + "\r\n\r\n" +
                                up.substr(0, with_request)));
    ASSERT_EQ(client.read_exact(ESTABLISHED.size()), ESTABLISHED);
    ASSERT_TRUE(client.send_all(up.substr(with_request)));
    EXPECT_EQ(client.read_exact(down.size()), down);
    bool closed = false;
    EXPECT_EQ(client.read_to_end(closed), "");
    EXPECT_TRUE(closed) << "the destination's end of stream must reach the client";
    EXPECT_TRUE(counters_reach(up.size(), down.size()))
        << "up " << PROXY_UPLOAD_BYTES.load() << ", down " << PROXY_DOWNLOAD_BYTES.load();
    const std::lock_guard lock(mutex);
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back(), up) << "the destination must receive the upload whole and in order";
    stop(proxy);
  }
}

TEST_F(TunnelProxyTest, ConcurrentTunnelsAddUpInTheCounters) {
  Destination dest(Destination::echo);
  auto proxy = start();
  constexpr int kTunnels = 8;
  constexpr std::size_t kBytes = 256 * 1024;
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  for (int i = 0; i < kTunnels; ++i) {
    clients.emplace_back([&, i] {
      Socket c = open_tunnel(proxy.port(), dest.address());
      const std::string data = pattern(kBytes, static_cast<unsigned>(i + 10));
      std::thread writer([&] {
        c.send_all(data);
        c.shutdown_write();
      });
      bool closed = false;
      if (c.read_to_end(closed) == data && closed) ++intact;
      writer.join();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact.load(), kTunnels);
  EXPECT_TRUE(counters_reach(kTunnels * kBytes, kTunnels * kBytes))
      << "up " << PROXY_UPLOAD_BYTES.load() << ", down " << PROXY_DOWNLOAD_BYTES.load();
}

// ---- request header ------------------------------------------------------------

TEST_F(TunnelProxyTest, RequestHeadersAreAcceptedOrRefusedAsTheirShapeSays) {
  Destination dest(Destination::echo);
  auto proxy = start();
  enum Outcome { Tunnel, NotAllowed, ClosedWithoutReply };
  struct Case {
    const char* name;
    std::string request;  // "{dest}" stands for the destination's address
    bool end_stream_after_request;
    Outcome outcome;
  };
  // 17 reads of 1,024 bytes: the last one both passes 16,384 bytes and
  // brings the blank line.
  const std::string padded_start = "CONNECT " + dest.address() + " HTTP/1.1\r\nX-Pad: ";
  const std::string over_the_size_in_its_last_read =
      padded_start + std::string(17 * 1024 - padded_start.size() - 4, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"method in lower case", "connect {dest} HTTP/1.1\r\n\r\n", false, Tunnel},
      {"bare line feeds", "CONNECT {dest} HTTP/1.1\nHost: {dest}\n\n", false, Tunnel},
      {"no protocol version", "CONNECT {dest}\r\n\r\n", false, Tunnel},
      {"blank line arrives in the read that passes the size", over_the_size_in_its_last_read, false, Tunnel},
      {"origin-form GET", "GET / HTTP/1.1\r\nHost: {dest}\r\n\r\n", false, NotAllowed},
      {"method alone", "CONNECT\r\n\r\n", false, NotAllowed},
      {"empty request line", "\r\n\r\n", false, NotAllowed},
      {"absolute https form", "GET https://{dest}/ HTTP/1.1\r\n\r\n", false, NotAllowed},
      {"absolute form without a host", "GET http:///x HTTP/1.1\r\n\r\n", false, NotAllowed},
      {"20,000 bytes without a blank line", std::string(20000, 'X'), false, ClosedWithoutReply},
      {"client ends its stream before the blank line", "CONNECT {dest} HTTP/1.1\r\n", true, ClosedWithoutReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket client = Socket::connect_to(proxy.port());
    ASSERT_GE(client.fd(), 0);
    // A refused oversized header may reset the connection while it is sent.
    (void)client.send_all(replace_all(c.request, "{dest}", dest.address()));
    if (c.end_stream_after_request) client.shutdown_write();
    bool closed = false;
    switch (c.outcome) {
      case Tunnel:
        ASSERT_EQ(client.read_exact(ESTABLISHED.size()), ESTABLISHED);
        ASSERT_TRUE(client.send_all("ping"));
        EXPECT_EQ(client.read_exact(4), "ping");
        break;
      case NotAllowed:
        EXPECT_EQ(client.read_to_end(closed), NOT_ALLOWED);
        EXPECT_TRUE(closed);
        break;
      case ClosedWithoutReply:
        EXPECT_EQ(client.read_to_end(closed), "");
        EXPECT_TRUE(closed);
        break;
    }
  }
  EXPECT_EQ(log.count(err), 0u) << "refused and dropped headers are not logged";
}

TEST_F(TunnelProxyTest, ClientThatGoesQuietBeforeTheEndOfItsHeaderIsDroppedWithALogLine) {
  auto proxy = start(0, trp::TunnelProxyTimeLimits{std::chrono::milliseconds(300), std::chrono::seconds(30)});
  for (const std::string sent : {"", "CONNECT 127.0.0.1:9 HTTP/1.1\r\n"}) {
    SCOPED_TRACE("sent: " + sent);
    const std::size_t before = log.count(err);
    Socket client = Socket::connect_to(proxy.port());
    ASSERT_TRUE(client.send_all(sent));
    bool closed = false;
    EXPECT_EQ(client.read_to_end(closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return log.count(err) == before + 1; }));
    EXPECT_TRUE(log.has(err, "[ResticTunnelProxy Error] Client header read timed out"));
  }
}

// ---- destination ----------------------------------------------------------------

TEST_F(TunnelProxyTest, UnreachableDestinationsGetBadGatewayOrGatewayTimeout) {
  std::uint16_t closed_port = 0;
  {
    Socket probe = Socket::listen_on_loopback();
    closed_port = probe.local_port();
  }
  // A listener whose queue is full drops further connection attempts without
  // an answer, the way an unreachable host behaves.
  Socket silent = Socket::listen_on_loopback(0);
  Socket filler = Socket::connect_to(silent.local_port());
  ASSERT_GE(filler.fd(), 0);
  const std::string silent_address = "127.0.0.1:" + std::to_string(silent.local_port());
  const std::string closed_address = "127.0.0.1:" + std::to_string(closed_port);

  auto proxy = start(0, trp::TunnelProxyTimeLimits{std::chrono::seconds(5), std::chrono::milliseconds(400)});
  struct Case {
    std::string destination;
    std::string reply;
    std::string log_line;
  };
  const Case cases[] = {
      {closed_address, BAD_GATEWAY,
       "[ResticTunnelProxy Error] Failed to connect to destination " + closed_address + ": "},
      {"no-port-here", BAD_GATEWAY, "[ResticTunnelProxy Error] Failed to connect to destination no-port-here: "},
      {"127.0.0.1:99999", BAD_GATEWAY, "[ResticTunnelProxy Error] Failed to connect to destination 127.0.0.1:99999: "},
      {silent_address, GATEWAY_TIMEOUT,
       "[ResticTunnelProxy Error] Connection to destination " + silent_address + " timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    Socket client = Socket::connect_to(proxy.port());
    ASSERT_TRUE(client.send_all("CONNECT " + c.destination + " HTTP/1.1\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(client.read_to_end(closed), c.reply);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.wait_for(err, c.log_line));
  }
}

// ---- absolute-form requests (plain-HTTP storage) -----------------------------------

TEST_F(TunnelProxyTest, AbsoluteFormRequestIsForwardedInOriginFormAndCounted) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  std::mutex mutex;
  std::string arrived;
  Destination origin([&](const Socket& s) {
    std::string got;
    while (got.find("\r\n\r\nbody") == std::string::npos) {
      const std::string more = s.read_exact(1);
      if (more.empty()) break;
      got += more;
    }
    {
      const std::lock_guard lock(mutex);
      arrived = got;
    }
    s.send_all(response);
  });
  auto proxy = start();
  const std::string host = origin.address();
  const std::string request = "PUT http://" + host + "/bkt/data/ab?x=1 HTTP/1.1\r\nHost: " + host +
                              "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
                              "Proxy-Authorization: Basic dTpw\r\nContent-Length: 4\r\n\r\nbody";
  const std::string expected = "PUT /bkt/data/ab?x=1 HTTP/1.1\r\nHost: " + host +
                               "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
  Socket client = Socket::connect_to(proxy.port());
  ASSERT_TRUE(client.send_all(request));
  bool closed = false;
  EXPECT_EQ(client.read_to_end(closed), response);
  EXPECT_TRUE(closed);
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(arrived, expected);
  }
  EXPECT_TRUE(counters_reach(expected.size(), response.size()))
      << "up " << PROXY_UPLOAD_BYTES.load() << ", down " << PROXY_DOWNLOAD_BYTES.load();
}

// ---- bandwidth limit --------------------------------------------------------------------

TEST(BandwidthWindow, PausesOnlyOnceAWindowIsOverItsBudget) {
  using Clock = trp::BandwidthWindow::Clock;
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const Clock::time_point t0{};
  struct Write {
    Clock::duration at;  // since t0
    std::size_t bytes;
    Clock::duration rest;  // expected
  };
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t budget;
    std::vector<Write> writes;
  };
  const std::size_t chunk = 16384;
  const Case cases[] = {
      {"seventh chunk of a burst passes the budget",
       1000,
       102400,
       {{{}, chunk, {}}, {{}, chunk, {}}, {{}, chunk, {}}, {{}, chunk, {}}, {{}, chunk, {}}, {{}, chunk, {}},
        {milliseconds(30), chunk, milliseconds(70)}}},
      {"tiny budget: every whole chunk, then the rest of its window",
       1,
       102,
       {{{}, chunk, milliseconds(100)}, {milliseconds(140), chunk, milliseconds(60)}}},
      {"exactly the budget does not pause", 1, 102, {{{}, 102, {}}, {milliseconds(10), 1, milliseconds(90)}}},
      {"a window that has run out starts anew", 1, 102, {{milliseconds(100), chunk, {}}, {milliseconds(150), chunk, milliseconds(50)}}},
      {"a rest of 1 ms or less is skipped and the window restarts",
       1,
       102,
       {{microseconds(99000), chunk, {}}, {microseconds(99500), chunk, microseconds(99500)}}},
      {"a clock that reads earlier counts as no time", 1, 102, {{milliseconds(-5), chunk, milliseconds(100)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trp::BandwidthWindow window(c.limit, t0);
    EXPECT_EQ(window.budget(), c.budget);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const auto& w = c.writes[i];
      const auto rest = window.after_write(w.bytes, t0 + w.at);
      EXPECT_EQ(rest, w.rest) << "write " << i;
      if (rest > Clock::duration::zero()) window.restart(t0 + w.at + rest);
    }
  }
}

TEST(BandwidthWindow, LimitWhoseBudgetDoesNotFitSixtyFourBitsSetsNone) {
  struct Case {
    std::uint64_t limit;
    bool limits;
  } cases[] = {{0, false},
               {1, true},
               {100'000'000'000'000'000ull, true},  // a budget of about 1.02e19 bytes still fits
               {200'000'000'000'000'000ull, false},
               {std::numeric_limits<std::uint64_t>::max(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto budget = trp::BandwidthWindow::budget_for(c.limit);
    EXPECT_EQ(budget.has_value(), c.limits);
    if (budget && c.limit > 1) {
      EXPECT_GT(*budget, 10'000'000'000'000'000'000ull);
    }
  }
  // A window made for such a limit never rests, whatever passes.
  const trp::BandwidthWindow::Clock::time_point t0{};
  trp::BandwidthWindow window(std::numeric_limits<std::uint64_t>::max(), t0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(window.after_write(std::size_t{1} << 30, t0), trp::BandwidthWindow::Clock::duration::zero());
  }
}

TEST_F(TunnelProxyTest, LimitTooLargeForItsBudgetRelaysAsUnlimited) {
  Destination dest(Destination::echo);
  // Held to one 16 KiB chunk per 0.1 s window, as the overflowing budget
  // did, these 2 MiB would take 12.8 s each way.
  auto proxy = start(std::numeric_limits<std::uint64_t>::max());
  const std::string data = pattern(2 * 1024 * 1024, 9);
  Socket client = open_tunnel(proxy.port(), dest.address());
  ASSERT_GE(client.fd(), 0);
  std::thread writer([&] {
    client.send_all(data);
    client.shutdown_write();
  });
  bool closed = false;
  const std::string back = client.read_to_end(closed, std::chrono::seconds(10));
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(counters_reach(data.size(), data.size()));
}

TEST_F(TunnelProxyTest, LimitedTunnelRelaysEveryByteNoFasterThanItsBudget) {
  Destination dest(Destination::echo);
  // 100 KiB per direction and window of 0.1 s: 512 KiB pass in no fewer than
  // five windows, four of them ended by a rest.
  auto proxy = start(1000);
  const std::string data = pattern(512 * 1024, 7);
  Socket client = open_tunnel(proxy.port(), dest.address());
  ASSERT_GE(client.fd(), 0);
  const auto began = std::chrono::steady_clock::now();
  std::thread writer([&] {
    client.send_all(data);
    client.shutdown_write();
  });
  bool closed = false;
  const std::string back = client.read_to_end(closed, std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - began;
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(closed);
  EXPECT_GE(took, std::chrono::milliseconds(300)) << "the limit did not hold the copy back";
  EXPECT_TRUE(counters_reach(data.size(), data.size()));
}

// ---- connection limit ------------------------------------------------------------------

TEST_F(TunnelProxyTest, FiftiethConnectionWaitsUntilOneOfFortyNineTunnelsEnds) {
  Destination dest(Destination::echo);
  auto proxy = start();
  std::vector<Socket> tunnels;
  for (std::size_t i = 0; i < trp::TUNNEL_PROXY_CONNECTION_PERMITS; ++i) {
    tunnels.push_back(open_tunnel(proxy.port(), dest.address()));
    ASSERT_GE(tunnels.back().fd(), 0) << "tunnel " << i;
  }
  Socket waiting = Socket::connect_to(proxy.port());
  ASSERT_GE(waiting.fd(), 0) << "the system accepts the connection into its queue";
  ASSERT_TRUE(waiting.send_all("CONNECT " + dest.address() + " HTTP/1.1\r\n\r\n"));
  // While every permit is held, nobody answers it.
  EXPECT_FALSE(waiting.readable_within(std::chrono::milliseconds(300)));
  EXPECT_EQ(dest.accepted(), static_cast<int>(trp::TUNNEL_PROXY_CONNECTION_PERMITS));

  tunnels.front().reset();
  EXPECT_EQ(waiting.read_exact(ESTABLISHED.size()), ESTABLISHED);
  ASSERT_TRUE(waiting.send_all("late"));
  EXPECT_EQ(waiting.read_exact(4), "late");
}

namespace {

// A destination that never reads, writes or closes: it only waits until it is
// torn down.
void stay_silent(const Socket& s) {
  pollfd p{s.fd(), 0, 0};
  ::poll(&p, 1, -1);
}

// Closes with a reset, as a client that has gone away with data unread.
void reset_connection(Socket& s) {
  const linger abort_at_once{1, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &abort_at_once, sizeof abort_at_once);
  s.reset();
}

}  // namespace

// Tunnels to a destination that stays silent, whose clients have gone: each
// must end and give its permit back, or 49 of them stop the proxy for good.
TEST_F(TunnelProxyTest, TunnelsWhoseClientsHaveGoneEndEvenWhileTheirDestinationsStaySilent) {
  Destination silent(stay_silent, 256);
  Destination echo(Destination::echo);
  struct Case {
    const char* name;
    bool half_close_first;
  } cases[] = {{"half-closed, then reset", true}, {"reset", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = start();
    for (std::size_t i = 0; i < trp::TUNNEL_PROXY_CONNECTION_PERMITS; ++i) {
      Socket gone = open_tunnel(proxy.port(), silent.address());
      ASSERT_GE(gone.fd(), 0) << "tunnel " << i;
      if (c.half_close_first) gone.shutdown_write();
      reset_connection(gone);
    }
    Socket next = open_tunnel(proxy.port(), echo.address());
    ASSERT_GE(next.fd(), 0) << "every permit is still held by a tunnel whose client has gone";
    ASSERT_TRUE(next.send_all("served"));
    EXPECT_EQ(next.read_exact(6), "served");
    stop(proxy);
  }
}

// A half-closed client that stays is still waiting for its answer: the
// destination's late reply reaches it, and the tunnel ends with the
// destination's end of stream.
TEST_F(TunnelProxyTest, HalfClosedClientStillGetsTheLateAnswer) {
  Destination dest([](const Socket& s) {
    bool closed = false;
    const std::string request = s.read_to_end(closed);
    if (closed) s.send_all("answer to " + request);
  });
  auto proxy = start();
  Socket client = open_tunnel(proxy.port(), dest.address());
  ASSERT_GE(client.fd(), 0);
  ASSERT_TRUE(client.send_all("question"));
  client.shutdown_write();
  bool closed = false;
  EXPECT_EQ(client.read_to_end(closed), "answer to question");
  EXPECT_TRUE(closed);
}

// Connections that never send their header hold no permit and, beyond
// their own cap, make room for newer ones: a request that has arrived is
// served at once however many silent connections came before it.
TEST_F(TunnelProxyTest, SilentConnectionsCannotKeepOutARequestThatHasArrived) {
  Destination dest(Destination::echo);
  trp::TunnelProxyTimeLimits limits;
  limits.header_read = std::chrono::minutes(2);
  auto proxy = start(0, limits);
  std::vector<Socket> silent;
  for (std::size_t i = 0; i < trp::TUNNEL_PROXY_MAX_HEADER_WAITS + 44; ++i) {
    silent.push_back(Socket::connect_to(proxy.port()));
    ASSERT_GE(silent.back().fd(), 0) << i;
  }
  Socket real = open_tunnel(proxy.port(), dest.address());
  ASSERT_GE(real.fd(), 0) << "a real request waited behind silent connections";
  ASSERT_TRUE(real.send_all("through"));
  EXPECT_EQ(real.read_exact(7), "through");
  // The oldest silent connection made room: closed without a reply.
  bool closed = false;
  EXPECT_EQ(silent.front().read_to_end(closed), "");
  EXPECT_TRUE(closed);
  // The newest is still waiting for its header.
  EXPECT_FALSE(silent.back().readable_within(std::chrono::milliseconds(100)));
}

// ---- shutdown, port and restart ------------------------------------------------------

TEST_F(TunnelProxyTest, ShutdownClosesTheListenerAndWaitingClientsWhileRunningTunnelsGoOn) {
  Destination dest(Destination::echo);
  auto proxy = start();
  const std::uint16_t port = proxy.port();
  Socket tunnel = open_tunnel(port, dest.address());
  ASSERT_GE(tunnel.fd(), 0);
  ASSERT_TRUE(tunnel.send_all("before"));
  ASSERT_EQ(tunnel.read_exact(6), "before");
  Socket still_reading_header = Socket::connect_to(port);
  ASSERT_TRUE(still_reading_header.send_all("CONNECT " + dest.address()));

  stop(proxy);
  EXPECT_TRUE(log.has(info, "[ResticTunnelProxy] Shutting down proxy on port " + std::to_string(port)));
  EXPECT_LT(Socket::connect_to(port).fd(), 0) << "nothing listens after stop()";
  bool closed = false;
  EXPECT_EQ(still_reading_header.read_to_end(closed), "");
  EXPECT_TRUE(closed) << "a connection still reading its request ends with the proxy";

  ASSERT_TRUE(tunnel.send_all("after"));
  EXPECT_EQ(tunnel.read_exact(5), "after");
  tunnel.shutdown_write();
  EXPECT_EQ(tunnel.read_to_end(closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(counters_reach(11, 11));
}

TEST_F(TunnelProxyTest, PortHeldBySomeoneElseIsReportedToTheCaller) {
  Socket holder = Socket::listen_on_loopback();
  const std::uint16_t port = holder.local_port();
  PROXY_UPLOAD_BYTES = 5;
  auto started = trp::start_restic_backup_tunnel_proxy(rt.executor(), port, 0);
  ASSERT_FALSE(started.ok());
  const std::string expected = "[ResticTunnelProxy Error] Failed to bind to 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_NE(started.error().message.find(expected), std::string::npos) << started.error().message;
  EXPECT_TRUE(log.has(err, expected));
  EXPECT_EQ(PROXY_UPLOAD_BYTES.load(), 0u) << "every start resets the counters";
}

TEST_F(TunnelProxyTest, NextRunBindsTheSamePortRightAfterStopEvenWhileAnOldTunnelRelays) {
  Destination dest(Destination::echo);
  auto first = start();
  const std::uint16_t port = first.port();
  Socket old_tunnel = open_tunnel(port, dest.address());
  ASSERT_TRUE(old_tunnel.send_all("one"));
  ASSERT_EQ(old_tunnel.read_exact(3), "one");
  // A count still on its way would land after the next start's reset.
  ASSERT_TRUE(counters_reach(3, 3));
  stop(first);

  auto second = trp::start_restic_backup_tunnel_proxy(rt.executor(), port, 0);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->port(), port);
  EXPECT_EQ(PROXY_UPLOAD_BYTES.load(), 0u);
  EXPECT_EQ(PROXY_DOWNLOAD_BYTES.load(), 0u);
  Socket new_tunnel = open_tunnel(port, dest.address());
  ASSERT_GE(new_tunnel.fd(), 0);
  ASSERT_TRUE(new_tunnel.send_all("two!"));
  EXPECT_EQ(new_tunnel.read_exact(4), "two!");
  ASSERT_TRUE(old_tunnel.send_all("three"));
  EXPECT_EQ(old_tunnel.read_exact(5), "three");
  EXPECT_TRUE(counters_reach(9, 9)) << "both tunnels count into the same process-wide counters";
}

}  // namespace
