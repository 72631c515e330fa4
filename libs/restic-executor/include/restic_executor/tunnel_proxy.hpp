#pragma once
// The loopback tunnel proxy of a cloud backup. restic is pointed at it as its
// HTTP and HTTPS proxy; every connection it opens to the object storage then
// crosses this process as an opaque byte stream, which lets the worker count
// the bytes in each direction (PROXY_UPLOAD_BYTES, PROXY_DOWNLOAD_BYTES) and
// hold each direction of each connection to a bandwidth limit.
//
// It serves CONNECT tunnels (HTTPS storage) and absolute-form requests
// ("GET http://host/..."), which restic sends for plain-HTTP storage; each of
// those is forwarded on a connection of its own.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "fenlatch_core/result.hpp"
#include "restic_executor/traffic_counters.hpp"

namespace restic_executor::restic_backup_tunnel_proxy {

// Connections served at once (a permit is taken once a connection's request
// header has arrived); further ones wait for a permit.
inline constexpr std::size_t TUNNEL_PROXY_CONNECTION_PERMITS = 49;
// Connections that may wait for their request header at once, apart from the
// permits. When one more arrives, the one that has waited longest is dropped:
// silent local connections can then never keep a real request out.
inline constexpr std::size_t TUNNEL_PROXY_MAX_HEADER_WAITS = 256;
// A request header still without its blank line beyond this size is dropped.
inline constexpr std::size_t TUNNEL_PROXY_MAX_HEADER_BYTES = 16384;

struct TunnelProxyTimeLimits {
  // For the whole request header of a client.
  std::chrono::steady_clock::duration header_read = std::chrono::seconds(5);
  // For reaching the destination, all of its addresses together.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
};

// A running proxy: the sending end of its shutdown signal. Dropping it stops
// the proxy as well, without waiting.
class TunnelProxy {
 public:
  struct Control;
  explicit TunnelProxy(std::shared_ptr<Control> control);
  TunnelProxy(TunnelProxy&& other) noexcept = default;
  TunnelProxy& operator=(TunnelProxy&& other) noexcept;
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;
  ~TunnelProxy();

  // The port it listens on (the one the system chose when started with 0).
  std::uint16_t port() const;

  // Sets the shutdown signal: the listener stops accepting and every
  // connection still reading its request or connecting is closed; tunnels
  // that already relay go on until they are over.
  void shutdown();

  // shutdown(), then waits until the listening socket is closed, so that the
  // next run can bind the same port.
  asio::awaitable<void> stop();

 private:
  std::shared_ptr<Control> control_;
};

// Resets both traffic counters, binds 127.0.0.1:`port` and starts the
// listener task on `executor`. A socket, bind or listen failure is logged and
// returned; the caller then runs restic without the proxy rather than point
// it at a port that someone else may own. `bandwidth_limit` is in KiB/s per
// direction and connection; 0 means unlimited.
fenlatch_core::Result<TunnelProxy> start_restic_backup_tunnel_proxy(const asio::any_io_executor& executor,
                                                                    std::uint16_t port,
                                                                    std::uint64_t bandwidth_limit);

// The same with shorter time limits, so that tests of the time-outs are quick.
fenlatch_core::Result<TunnelProxy> start_restic_backup_tunnel_proxy_for_test(
    const asio::any_io_executor& executor, std::uint16_t port, std::uint64_t bandwidth_limit,
    TunnelProxyTimeLimits limits);

// Serves one client connection: reads its request, connects to the
// destination, answers, and relays until the tunnel is over: both directions
// have ended, or either connection has failed (a reset, an error, or a side
// that has closed for good while the other direction still waits).
asio::awaitable<void> handle_tunnel_proxy_connection(asio::ip::tcp::socket client, std::uint64_t bandwidth_limit,
                                                     TunnelProxyTimeLimits limits = {});

// Relays one direction: source to destination, adding every written byte to
// `counter`. End of stream shuts down the destination's sending side; an
// error ends the copy without that.
asio::awaitable<void> pump_tunnel_proxy_bytes(std::shared_ptr<asio::ip::tcp::socket> source,
                                              std::shared_ptr<asio::ip::tcp::socket> destination,
                                              std::atomic<std::uint64_t>& counter, std::uint64_t bandwidth_limit);

// The bandwidth limit of one direction, in windows of 0.1 s: each chunk is
// written whole, and once a window's count exceeds its budget the copy rests
// for what is left of the window. Kept apart from the sockets so that a test
// can drive it with its own clock.
class BandwidthWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration WINDOW = std::chrono::milliseconds(100);
  // Rests this short are skipped: they would cost a timer for nothing.
  static constexpr Clock::duration SHORTEST_REST = std::chrono::milliseconds(1);

  BandwidthWindow(std::uint64_t limit_kib_per_s, Clock::time_point now);

  // The byte budget of one window for a limit, or nothing when the limit
  // sets none: 0, or a budget too large for 64 bits (which no copy could
  // reach in a window anyway).
  static std::optional<std::uint64_t> budget_for(std::uint64_t limit_kib_per_s);

  std::uint64_t budget() const { return budget_; }

  // Counts a written chunk. Returns how long to rest before the next read
  // (zero: read again at once); after a rest the caller calls restart().
  Clock::duration after_write(std::size_t bytes, Clock::time_point now);
  void restart(Clock::time_point now);

 private:
  std::uint64_t budget_;
  std::uint64_t count_ = 0;
  Clock::time_point start_;
};

}  // namespace restic_executor::restic_backup_tunnel_proxy
