#include "restic_executor/tunnel_proxy.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenlatch_core/tcp.hpp"
#include "fenlatch_core/utils.hpp"

namespace restic_executor::restic_backup_tunnel_proxy {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using fenlatch_core::Error;
using fenlatch_core::Result;

// Completion token under which operations report failures as values: every
// branch of a "first of" must finish normally, or the other branch would be
// waited for instead.
constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);

// A channel that is never sent on serves as the shutdown signal: close() wakes
// every receiver, present and future. With a buffer it serves as the
// connection limiter: a held permit is a buffered message. (The flag carries
// nothing; a message of an error code alone does not compile with this Asio.)
using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

}  // namespace

struct TunnelProxy::Control {
  std::uint16_t port = 0;
  std::shared_ptr<Signal> shutdown;
  std::shared_ptr<Signal> listener_closed;
};

namespace {

constexpr std::string_view LOG_TARGET = "restic_executor::restic_backup_tunnel_proxy";
constexpr std::size_t HEADER_READ_CHUNK = 1024;
constexpr std::size_t HEADER_INITIAL_ROOM = 4096;
constexpr std::size_t UNLIMITED_CHUNK = 32768;
constexpr std::size_t LIMITED_CHUNK = 16384;
constexpr int LISTEN_BACKLOG = 1024;
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(10);
constexpr auto KEEPALIVE_IDLE = std::chrono::seconds(60);
constexpr auto KEEPALIVE_INTERVAL = std::chrono::seconds(10);

constexpr std::string_view REPLY_ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view REPLY_NOT_ALLOWED = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
constexpr std::string_view REPLY_BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view REPLY_GATEWAY_TIMEOUT = "HTTP/1.1 504 Gateway Timeout\r\n\r\n";

// The proxy's log lines carry their module as the logger's name. The logger
// shares the sinks of the program's output; a test may register its own
// logger under the same name first.
std::shared_ptr<spdlog::logger> proxy_log() {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const std::string name(LOG_TARGET);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime: theirs is the one to use.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return created;
}

std::string describe(const asio::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> rest_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(as_values);
}

// `op` or nothing when `limit` passes first.
template <class T>
asio::awaitable<std::optional<T>> within(Clock::duration limit, asio::awaitable<T> op) {
  auto first = co_await (std::move(op) || rest_for(limit));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

asio::awaitable<void> wait_for_shutdown(std::shared_ptr<Signal> shutdown) {
  co_await shutdown->async_receive(as_values);
}

// Gives its permit back to the limiter when dropped.
class Permit {
 public:
  explicit Permit(std::shared_ptr<Signal> limiter) : limiter_(std::move(limiter)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (limiter_) limiter_->try_receive([](asio::error_code, bool) {});
  }

 private:
  std::shared_ptr<Signal> limiter_;
};

// ---- request header ---------------------------------------------------------

// Where the header ends: after the first "\r\n\r\n", else after the first
// "\n\n"; npos while neither has arrived.
std::size_t header_end(std::string_view bytes) {
  if (auto p = bytes.find("\r\n\r\n"); p != std::string_view::npos) return p + 4;
  if (auto p = bytes.find("\n\n"); p != std::string_view::npos) return p + 2;
  return std::string_view::npos;
}

// True once the header is complete; false when the client closed first, the
// header grew past its size without ending, or the read failed.
asio::awaitable<bool> read_request_header(tcp::socket& client, std::string& received) {
  std::array<char, HEADER_READ_CHUNK> chunk;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), as_values);
    if (ec || n == 0) co_return false;
    received.append(chunk.data(), n);
    if (header_end(received) != std::string::npos) co_return true;
    if (received.size() > TUNNEL_PROXY_MAX_HEADER_BYTES) co_return false;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Lines of the header after the request line, without their line ends.
std::vector<std::string_view> header_field_lines(std::string_view header) {
  std::vector<std::string_view> lines;
  std::size_t pos = header.find('\n');
  while (pos != std::string_view::npos && pos + 1 < header.size()) {
    const std::size_t start = pos + 1;
    pos = header.find('\n', start);
    std::string_view line = header.substr(start, (pos == std::string_view::npos ? header.size() : pos) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Fields that belong to the hop between the engine and this proxy.
bool is_hop_field(std::string_view line) {
  const std::string_view name = fenlatch_core::utils::trim(line.substr(0, line.find(':')));
  for (std::string_view hop : {"connection", "proxy-connection", "keep-alive", "proxy-authorization"}) {
    if (equals_ignoring_case(name, hop)) return true;
  }
  return false;
}

struct TunnelRequest {
  std::string destination;
};
struct ForwardRequest {
  std::string destination;
  // What the origin server receives in place of the engine's header.
  std::string upstream_header;
};
struct RejectedRequest {};
using Request = std::variant<TunnelRequest, ForwardRequest, RejectedRequest>;

// "GET http://host:port/path HTTP/1.1" becomes "GET /path HTTP/1.1" to
// host:port, with the hop fields replaced by "Connection: close": one request
// per upstream connection, so that a following request of the same client,
// which may name another host, is never sent down the wrong connection.
Request parse_forward(std::string_view header, const std::vector<std::string_view>& parts) {
  constexpr std::string_view scheme = "http://";
  const std::string_view rest = parts[1].substr(scheme.size());
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty()) return RejectedRequest{};
  std::string path(authority_end == std::string_view::npos ? std::string_view("/") : rest.substr(authority_end));
  if (path.front() == '?') path.insert(0, "/");

  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  ForwardRequest forward;
  forward.destination = fenlatch_core::utils::to_utf8_lossy(authority);
  if (!has_port) forward.destination += ":80";

  std::string& out = forward.upstream_header;
  out.append(parts[0]).append(" ").append(path).append(" ").append(parts[2]).append("\r\n");
  for (std::string_view line : header_field_lines(header)) {
    if (!is_hop_field(line)) out.append(line).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  return forward;
}

Request parse_request(std::string_view header) {
  std::string_view line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> parts = split_whitespace(line);
  if (parts.size() < 2) return RejectedRequest{};
  if (equals_ignoring_case(parts[0], "CONNECT")) {
    return TunnelRequest{fenlatch_core::utils::to_utf8_lossy(parts[1])};
  }
  if (parts.size() >= 3 && starts_with_ignoring_case(parts[1], "http://")) return parse_forward(header, parts);
  return RejectedRequest{};
}

// ---- destination --------------------------------------------------------------

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "1.2.3.4:443" or "[::1]:443".
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  asio::error_code ec;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (!port || ec) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (!port || ec) return std::nullopt;
  return tcp::endpoint(address, *port);
}

asio::awaitable<Result<tcp::socket>> connect_to_destination(std::string destination) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> candidates;
  if (auto endpoint = parse_socket_address(destination)) {
    candidates.push_back(*endpoint);
  } else {
    const std::size_t colon = destination.rfind(':');
    if (colon == std::string::npos) co_return Error("invalid socket address");
    const auto port = parse_port(std::string_view(destination).substr(colon + 1));
    if (!port) co_return Error("invalid port value");
    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(destination.substr(0, colon), std::to_string(*port),
                                                         as_values);
    if (ec) co_return Error(describe(ec), ec.value());
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
    if (candidates.empty()) co_return Error("could not resolve to any address");
  }
  asio::error_code last;
  for (const auto& endpoint : candidates) {
    if (co_await cancelled()) break;
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, as_values);
    if (!ec) co_return std::move(socket);
    last = ec;
  }
  co_return Error(describe(last), last.value());
}

asio::awaitable<void> reply(tcp::socket& client, std::string_view text) {
  co_await asio::async_write(client, asio::buffer(text.data(), text.size()), as_values);
}

// ---- relay ------------------------------------------------------------------------

// The copy works on non-blocking sockets and waits on a socket only when it
// has nothing to give or take: a chunk that can move at once costs two system
// calls and no trip through the runtime's queue (with several task threads
// each such trip wakes another thread, which cost more than the copy itself).
asio::awaitable<std::pair<asio::error_code, std::size_t>> read_chunk(tcp::socket& source,
                                                                     asio::mutable_buffer buffer) {
  for (;;) {
    asio::error_code ec;
    const std::size_t n = source.read_some(buffer, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::make_pair(ec, n);
    auto [wait_ec] = co_await source.async_wait(tcp::socket::wait_read, as_values);
    if (wait_ec) co_return std::make_pair(wait_ec, std::size_t{0});
  }
}

asio::awaitable<asio::error_code> write_chunk(tcp::socket& destination, asio::const_buffer chunk) {
  while (chunk.size() > 0) {
    asio::error_code ec;
    const std::size_t n = destination.write_some(chunk, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] = co_await destination.async_wait(tcp::socket::wait_write, as_values);
      if (wait_ec) co_return wait_ec;
      continue;
    }
    if (ec) co_return ec;
    chunk += n;
  }
  co_return asio::error_code();
}

// Chunks copied in a row before the copy lets the other direction of its
// connection (which shares its strand) have a turn.
constexpr int CHUNKS_BEFORE_YIELD = 16;

// How one direction of a tunnel ended.
enum class CopyEnd {
  SourceEnded,  // end of stream: the destination's sending side was shut down
  Failed,       // a read or write failed, or the copy was cancelled
};

template <std::size_t CHUNK>
asio::awaitable<CopyEnd> copy_stream(tcp::socket& source, tcp::socket& destination,
                                     std::atomic<std::uint64_t>& counter, std::optional<BandwidthWindow> window) {
  asio::error_code ec;
  source.non_blocking(true, ec);
  if (!ec) destination.non_blocking(true, ec);
  if (ec) co_return CopyEnd::Failed;
  const auto executor = co_await asio::this_coro::executor;
  std::array<char, CHUNK> buffer;
  asio::steady_timer rest(executor);
  for (int in_a_row = 0;; ++in_a_row) {
    if (in_a_row == CHUNKS_BEFORE_YIELD) {
      in_a_row = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    auto [read_ec, n] = co_await read_chunk(source, asio::buffer(buffer));
    if (read_ec == asio::error::eof) {
      asio::error_code ignored;
      destination.shutdown(tcp::socket::shutdown_send, ignored);
      co_return CopyEnd::SourceEnded;
    }
    if (read_ec) co_return CopyEnd::Failed;
    if (co_await write_chunk(destination, asio::buffer(buffer.data(), n))) co_return CopyEnd::Failed;
    counter.fetch_add(n, std::memory_order_relaxed);
    if (!window) continue;
    const auto pause = window->after_write(n, Clock::now());
    if (pause > Clock::duration::zero()) {
      rest.expires_after(pause);
      co_await rest.async_wait(as_values);
      window->restart(Clock::now());
    }
  }
}

// An unlimited direction moves its bytes from socket to socket through a
// pipe inside the kernel (splice): they are never copied into this process
// and back out, and each step takes whatever has arrived, up to 1 MiB, so
// that a fast transfer costs few system calls and wake-ups. (Measured on
// loopback: about half the CPU of 32 KiB copies through a buffer, and more
// throughput than a plain blocking relay.)
constexpr std::size_t SPLICE_CHUNK = 1024 * 1024;
// Bytes an unlimited direction moves before it lets the other direction of
// its connection (which shares its strand) have a turn.
constexpr std::size_t SPLICE_BYTES_BEFORE_YIELD = 1024 * 1024;

class SplicePipe {
 public:
  SplicePipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      out_ = fds[0];
      in_ = fds[1];
      // Room for a whole chunk; when the system refuses, the default room
      // only means smaller steps.
      (void)::fcntl(in_, F_SETPIPE_SZ, static_cast<int>(SPLICE_CHUNK));
    }
  }
  ~SplicePipe() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  bool ok() const { return in_ >= 0; }
  int in() const { return in_; }
  int out() const { return out_; }

 private:
  int out_ = -1;
  int in_ = -1;
};

enum class SpliceEnd { SourceEnded, Failed, NotSupported };

// The unlimited copy through a pipe: up to one chunk from the source into the
// pipe, then all of it out to the destination, counting what is written.
asio::awaitable<SpliceEnd> splice_stream(tcp::socket& source, tcp::socket& destination,
                                         std::atomic<std::uint64_t>& counter, const SplicePipe& pipe) {
  asio::error_code ec;
  source.non_blocking(true, ec);
  if (!ec) destination.non_blocking(true, ec);
  if (ec) co_return SpliceEnd::Failed;
  const auto executor = co_await asio::this_coro::executor;
  constexpr unsigned FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (std::size_t since_yield = 0;;) {
    if (since_yield >= SPLICE_BYTES_BEFORE_YIELD) {
      since_yield = 0;
      co_await asio::post(executor, asio::use_awaitable);
    }
    ssize_t n = 0;
    for (;;) {
      n = ::splice(source.native_handle(), nullptr, pipe.in(), nullptr, SPLICE_CHUNK, FLAGS);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) co_return SpliceEnd::NotSupported;
      if (errno != EAGAIN) co_return SpliceEnd::Failed;
      auto [wait_ec] = co_await source.async_wait(tcp::socket::wait_read, as_values);
      if (wait_ec) co_return SpliceEnd::Failed;
    }
    if (n == 0) {
      asio::error_code ignored;
      destination.shutdown(tcp::socket::shutdown_send, ignored);
      co_return SpliceEnd::SourceEnded;
    }
    since_yield += static_cast<std::size_t>(n);
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const ssize_t m = ::splice(pipe.out(), nullptr, destination.native_handle(), nullptr, left, FLAGS);
      if (m > 0) {
        left -= static_cast<std::size_t>(m);
        counter.fetch_add(static_cast<std::uint64_t>(m), std::memory_order_relaxed);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        auto [wait_ec] = co_await destination.async_wait(tcp::socket::wait_write, as_values);
        if (wait_ec) co_return SpliceEnd::Failed;
        continue;
      }
      co_return SpliceEnd::Failed;
    }
  }
}

// One direction, unlimited or held to the limit's budget.
asio::awaitable<CopyEnd> copy_direction(tcp::socket& source, tcp::socket& destination,
                                        std::atomic<std::uint64_t>& counter, std::uint64_t limit) {
  if (!BandwidthWindow::budget_for(limit)) {
    const SplicePipe pipe;
    if (pipe.ok()) {
      const SpliceEnd end = co_await splice_stream(source, destination, counter, pipe);
      if (end != SpliceEnd::NotSupported) {
        co_return end == SpliceEnd::SourceEnded ? CopyEnd::SourceEnded : CopyEnd::Failed;
      }
    }
    co_return co_await copy_stream<UNLIMITED_CHUNK>(source, destination, counter, std::nullopt);
  }
  co_return co_await copy_stream<LIMITED_CHUNK>(source, destination, counter, BandwidthWindow(limit, Clock::now()));
}

// Both directions of an established connection; used only on the
// connection's strand. The tunnel is over when both directions have reached
// their end of stream, or as soon as either connection fails: then both
// connections are closed, which also ends whatever still waits on them.
struct Tunnel {
  std::shared_ptr<tcp::socket> client;
  std::shared_ptr<tcp::socket> destination;
  int ended_directions = 0;
  bool over = false;

  void end() {
    if (over) return;
    over = true;
    asio::error_code ignored;
    client->close(ignored);
    destination->close(ignored);
  }
};

// True when the socket has failed or has been closed for good in both
// directions (a reset, or a keep-alive probe that went unanswered).
bool gone(tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Relays one direction. When its source has ended while the other direction
// still runs, the source is watched on: a client that has half-closed may
// still be waiting for its answer, but one that then fails or goes away for
// good must not keep the tunnel (and its permit) for ever.
asio::awaitable<void> run_direction(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<tcp::socket> source,
                                    std::shared_ptr<tcp::socket> destination, std::atomic<std::uint64_t>& counter,
                                    std::uint64_t limit) {
  const CopyEnd end = co_await copy_direction(*source, *destination, counter, limit);
  if (end == CopyEnd::Failed || ++tunnel->ended_directions == 2) {
    tunnel->end();
    co_return;
  }
  while (!tunnel->over) {
    auto [ec] = co_await source->async_wait(tcp::socket::wait_error, as_values);
    if (ec || gone(*source)) break;
  }
  tunnel->end();
}

// Runs both directions of an established connection as tasks of their own and
// waits until the tunnel is over. Being cancelled (the shutdown signal) ends
// only the wait: the copies go on until the tunnel is over.
asio::awaitable<void> relay(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> destination,
                            std::uint64_t limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto tunnel = std::make_shared<Tunnel>(Tunnel{client, destination});
  auto ended = std::make_shared<Signal>(executor, 2);
  auto on_end = [ended, tunnel](std::exception_ptr failure) {
    if (failure) tunnel->end();
    ended->try_send(asio::error_code(), failure != nullptr);
  };
  asio::co_spawn(executor, run_direction(tunnel, client, destination, PROXY_UPLOAD_BYTES, limit), on_end);
  asio::co_spawn(executor, run_direction(tunnel, destination, client, PROXY_DOWNLOAD_BYTES, limit), on_end);
  for (int i = 0; i < 2; ++i) {
    auto [ec, failed] = co_await ended->async_receive(as_values);
    if (ec) co_return;
  }
}

// Connections waiting for their request header, oldest first, at most `cap`:
// one more drops the oldest. Shared by the listener and the connection tasks.
class HeaderWaits {
 public:
  explicit HeaderWaits(std::size_t cap) : cap_(cap) {}

  // Registers a connection; the signal closes when it is dropped to make room.
  std::shared_ptr<Signal> enter(const asio::any_io_executor& executor) {
    auto dropped = std::make_shared<Signal>(executor);
    std::shared_ptr<Signal> oldest;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_.size() >= cap_) {
        oldest = std::move(waiting_.front());
        waiting_.pop_front();
      }
      waiting_.push_back(dropped);
    }
    if (oldest) oldest->close();
    return dropped;
  }

  void leave(const std::shared_ptr<Signal>& dropped) {
    const std::lock_guard lock(mutex_);
    if (auto it = std::find(waiting_.begin(), waiting_.end(), dropped); it != waiting_.end()) waiting_.erase(it);
  }

 private:
  std::size_t cap_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Signal>> waiting_;
};

// Reads the request header within its time limit. False when the connection
// is to be closed without a reply: the header did not arrive whole (logged
// when time ran out), or the connection was dropped to make room.
asio::awaitable<bool> receive_header(tcp::socket& client, std::string& received, TunnelProxyTimeLimits limits,
                                     std::shared_ptr<Signal> dropped) {
  asio::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  received.reserve(HEADER_INITIAL_ROOM);
  auto first = co_await (read_request_header(client, received) || rest_for(limits.header_read) ||
                         wait_for_shutdown(std::move(dropped)));
  if (co_await cancelled()) co_return false;
  if (first.index() == 1) {
    proxy_log()->error("[ResticTunnelProxy Error] Client header read timed out");
    co_return false;
  }
  co_return first.index() == 0 && std::get<0>(first);
}

// Answers a request whose header has arrived whole: connects, replies and
// relays.
asio::awaitable<void> serve_request(std::shared_ptr<tcp::socket> client, const std::string& received,
                                    std::uint64_t limit, TunnelProxyTimeLimits limits) {
  asio::error_code ignored;
  const std::size_t end = header_end(received);
  const std::string_view header = std::string_view(received).substr(0, end);
  const std::string_view early_data = std::string_view(received).substr(end);
  const Request request = parse_request(header);
  if (std::holds_alternative<RejectedRequest>(request)) {
    co_await reply(*client, REPLY_NOT_ALLOWED);
    co_return;
  }
  const std::string& destination = std::holds_alternative<TunnelRequest>(request)
                                       ? std::get<TunnelRequest>(request).destination
                                       : std::get<ForwardRequest>(request).destination;

  auto connected = co_await within(limits.connect, connect_to_destination(destination));
  if (co_await cancelled()) co_return;
  if (!connected) {
    proxy_log()->error("[ResticTunnelProxy Error] Connection to destination {} timed out", destination);
    co_await reply(*client, REPLY_GATEWAY_TIMEOUT);
    co_return;
  }
  if (!*connected) {
    proxy_log()->error("[ResticTunnelProxy Error] Failed to connect to destination {}: {}", destination,
                       connected->error().message);
    co_await reply(*client, REPLY_BAD_GATEWAY);
    co_return;
  }
  auto upstream = std::make_shared<tcp::socket>(std::move(connected->value()));
  upstream->set_option(tcp::no_delay(true), ignored);
  (void)fenlatch_core::tcp::set_keepalive(*client, KEEPALIVE_IDLE, KEEPALIVE_INTERVAL);
  (void)fenlatch_core::tcp::set_keepalive(*upstream, KEEPALIVE_IDLE, KEEPALIVE_INTERVAL);

  // What goes upstream before the relay starts: the rewritten header of a
  // forwarded request, then whatever the client sent after its header (the
  // start of a TLS handshake or of a request body). It is upload traffic too.
  std::string_view upstream_header;
  if (std::holds_alternative<TunnelRequest>(request)) {
    auto [ec, n] = co_await asio::async_write(*client, asio::buffer(REPLY_ESTABLISHED.data(), REPLY_ESTABLISHED.size()),
                                              as_values);
    if (ec) co_return;
  } else {
    upstream_header = std::get<ForwardRequest>(request).upstream_header;
  }
  if (!upstream_header.empty() || !early_data.empty()) {
    const std::array<asio::const_buffer, 2> first{asio::buffer(upstream_header.data(), upstream_header.size()),
                                                  asio::buffer(early_data.data(), early_data.size())};
    auto [ec, n] = co_await asio::async_write(*upstream, first, as_values);
    if (ec) co_return;
    PROXY_UPLOAD_BYTES.fetch_add(n, std::memory_order_relaxed);
  }
  if (co_await cancelled()) co_return;
  co_await relay(std::move(client), std::move(upstream), limit);
}

// ---- listener -----------------------------------------------------------------------

// What the listener shares with its connection tasks.
struct Admission {
  Admission(std::uint64_t l, TunnelProxyTimeLimits t, std::shared_ptr<Signal> s, std::shared_ptr<Signal> p)
      : limit(l), limits(t), shutdown(std::move(s)), permits(std::move(p)) {}
  std::uint64_t limit;
  TunnelProxyTimeLimits limits;
  std::shared_ptr<Signal> shutdown;
  std::shared_ptr<Signal> permits;
  HeaderWaits header_waits{TUNNEL_PROXY_MAX_HEADER_WAITS};
};

struct Listener {
  asio::any_io_executor io;
  tcp::acceptor acceptor;
  std::uint16_t port;
  std::shared_ptr<Admission> admission;
  std::shared_ptr<Signal> closed;
};

// A connection first sends its request header, holding no permit meanwhile,
// so that connections that never send one cannot keep out one that has; then
// it waits for one of the permits, which it holds until it ends.
asio::awaitable<void> admit_and_serve(tcp::socket socket, std::shared_ptr<Admission> admission) {
  try {
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    std::string received;
    auto dropped = admission->header_waits.enter(co_await asio::this_coro::executor);
    const bool complete = co_await receive_header(*client, received, admission->limits, dropped);
    admission->header_waits.leave(dropped);
    if (!complete) co_return;
    auto [ec] = co_await admission->permits->async_send(asio::error_code(), true, as_values);
    if (ec) co_return;
    Permit permit(admission->permits);
    co_await serve_request(std::move(client), received, admission->limit, admission->limits);
  } catch (const std::exception& e) {
    proxy_log()->warn("[ResticTunnelProxy] Connection ended by an unexpected failure: {}", e.what());
  }
}

// Ends at the first of the connection's end and the shutdown signal.
asio::awaitable<void> connection_task(tcp::socket client, std::shared_ptr<Admission> admission) {
  auto shutdown = admission->shutdown;
  if (!shutdown->is_open()) co_return;
  co_await (admit_and_serve(std::move(client), std::move(admission)) || wait_for_shutdown(shutdown));
}

asio::awaitable<void> run_tunnel_proxy_listener(std::unique_ptr<Listener> listener) {
  // However the loop ends, the socket is closed before a waiting stop()
  // learns of it.
  struct Closing {
    Listener& l;
    ~Closing() {
      asio::error_code ignored;
      l.acceptor.close(ignored);
      l.closed->close();
    }
  } closing{*listener};

  for (;;) {
    auto next = co_await (listener->acceptor.async_accept(asio::any_io_executor(asio::make_strand(listener->io)),
                                                          as_values) ||
                          wait_for_shutdown(listener->admission->shutdown));
    if (next.index() == 1) {
      proxy_log()->info("[ResticTunnelProxy] Shutting down proxy on port {}", listener->port);
      co_return;
    }
    auto [ec, client] = std::move(std::get<0>(next));
    if (ec) {
      proxy_log()->warn("[ResticTunnelProxy] Accept error: {}", describe(ec));
      co_await rest_for(ACCEPT_ERROR_PAUSE);
      continue;
    }
    const auto client_executor = client.get_executor();
    asio::co_spawn(client_executor, connection_task(std::move(client), listener->admission), asio::detached);
  }
}

Result<TunnelProxy> start_proxy(const asio::any_io_executor& executor, std::uint16_t port, std::uint64_t limit,
                                TunnelProxyTimeLimits limits) {
  reset_restic_backup_proxy_atomic_counters();
  auto log = proxy_log();
  const std::string address = "127.0.0.1:" + std::to_string(port);

  tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) {
    const std::string message = "[ResticTunnelProxy Error] Failed to create socket: " + describe(ec);
    log->error(message);
    return Error(message, ec.value());
  }
  asio::error_code ignored;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) {
    const std::string message = "[ResticTunnelProxy Error] Failed to bind to " + address + ": " + describe(ec);
    log->error(message);
    return Error(message, ec.value());
  }
  acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) {
    const std::string message = "[ResticTunnelProxy Error] Failed to listen on " + address + ": " + describe(ec);
    log->error(message);
    return Error(message, ec.value());
  }
  const std::uint16_t bound_port = acceptor.local_endpoint(ignored).port();
  log->info("[ResticTunnelProxy] Listening on 127.0.0.1:{}", bound_port);

  auto control = std::make_shared<TunnelProxy::Control>();
  control->port = bound_port;
  control->shutdown = std::make_shared<Signal>(executor);
  control->listener_closed = std::make_shared<Signal>(executor);
  auto admission = std::make_shared<Admission>(limit, limits, control->shutdown,
                                               std::make_shared<Signal>(executor, TUNNEL_PROXY_CONNECTION_PERMITS));
  auto listener = std::make_unique<Listener>(
      Listener{executor, std::move(acceptor), bound_port, std::move(admission), control->listener_closed});
  asio::co_spawn(asio::make_strand(executor), run_tunnel_proxy_listener(std::move(listener)), asio::detached);
  return TunnelProxy(std::move(control));
}

}  // namespace

TunnelProxy::TunnelProxy(std::shared_ptr<Control> control) : control_(std::move(control)) {}

TunnelProxy& TunnelProxy::operator=(TunnelProxy&& other) noexcept {
  if (this != &other) {
    shutdown();
    control_ = std::move(other.control_);
  }
  return *this;
}

TunnelProxy::~TunnelProxy() { shutdown(); }

std::uint16_t TunnelProxy::port() const { return control_ ? control_->port : 0; }

void TunnelProxy::shutdown() {
  if (control_) control_->shutdown->close();
}

asio::awaitable<void> TunnelProxy::stop() {
  if (!control_) co_return;
  auto control = control_;
  control->shutdown->close();
  co_await control->listener_closed->async_receive(as_values);
}

Result<TunnelProxy> start_restic_backup_tunnel_proxy(const asio::any_io_executor& executor, std::uint16_t port,
                                                     std::uint64_t bandwidth_limit) {
  return start_proxy(executor, port, bandwidth_limit, TunnelProxyTimeLimits{});
}

Result<TunnelProxy> start_restic_backup_tunnel_proxy_for_test(const asio::any_io_executor& executor,
                                                              std::uint16_t port, std::uint64_t bandwidth_limit,
                                                              TunnelProxyTimeLimits limits) {
  return start_proxy(executor, port, bandwidth_limit, limits);
}

asio::awaitable<void> handle_tunnel_proxy_connection(tcp::socket client, std::uint64_t bandwidth_limit,
                                                     TunnelProxyTimeLimits limits) {
  // A failure inside must end this connection only; the "first of" around
  // the handler counts on it finishing normally.
  try {
    auto connection = std::make_shared<tcp::socket>(std::move(client));
    std::string received;
    // Never closed: a connection served on its own is never dropped.
    auto kept = std::make_shared<Signal>(co_await asio::this_coro::executor);
    if (co_await receive_header(*connection, received, limits, kept)) {
      co_await serve_request(std::move(connection), received, bandwidth_limit, limits);
    }
  } catch (const std::exception& e) {
    proxy_log()->warn("[ResticTunnelProxy] Connection ended by an unexpected failure: {}", e.what());
  }
}

asio::awaitable<void> pump_tunnel_proxy_bytes(std::shared_ptr<tcp::socket> source,
                                              std::shared_ptr<tcp::socket> destination,
                                              std::atomic<std::uint64_t>& counter, std::uint64_t bandwidth_limit) {
  (void)co_await copy_direction(*source, *destination, counter, bandwidth_limit);
}

std::optional<std::uint64_t> BandwidthWindow::budget_for(std::uint64_t limit_kib_per_s) {
  if (limit_kib_per_s == 0) return std::nullopt;
  const double budget = static_cast<double>(limit_kib_per_s) * 1024.0 * 0.1;
  // 2^64: converting a double at or above it to 64 bits is undefined (in
  // practice it gave a budget of zero, one chunk per window).
  if (!(budget < 18446744073709551616.0)) return std::nullopt;
  return static_cast<std::uint64_t>(budget);
}

BandwidthWindow::BandwidthWindow(std::uint64_t limit_kib_per_s, Clock::time_point now)
    : budget_(budget_for(limit_kib_per_s).value_or(std::numeric_limits<std::uint64_t>::max())), start_(now) {}

BandwidthWindow::Clock::duration BandwidthWindow::after_write(std::size_t bytes, Clock::time_point now) {
  count_ += bytes;
  const Clock::duration elapsed = now > start_ ? now - start_ : Clock::duration::zero();
  if (elapsed >= WINDOW) {
    restart(now);
    return Clock::duration::zero();
  }
  if (count_ <= budget_) return Clock::duration::zero();
  const Clock::duration rest = WINDOW - elapsed;
  if (rest > SHORTEST_REST) return rest;
  restart(now);
  return Clock::duration::zero();
}

void BandwidthWindow::restart(Clock::time_point now) {
  count_ = 0;
  start_ = now;
}

}  // namespace restic_executor::restic_backup_tunnel_proxy
