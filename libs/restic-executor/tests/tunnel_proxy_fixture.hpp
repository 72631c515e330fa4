#pragma once
// Test pieces for the loopback tunnel proxy: a runtime on threads of its own,
// plain blocking sockets for clients and destinations, and a capture of the
// proxy's log lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/loopback.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_executor/tunnel_proxy.hpp"

namespace proxy_test {

namespace trp = restic_executor::restic_backup_tunnel_proxy;
using namespace std::chrono_literals;

// The proxy's runtime, run by its own threads while the test thread plays
// client and destination with blocking sockets.
class RuntimeThread {
 public:
  RuntimeThread() : runtime_(2), thread_([this] { runtime_.run(); }) {}
  ~RuntimeThread() {
    runtime_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return runtime_.executor(); }

  // Runs `task` on the runtime and waits (bounded) until it has finished.
  bool run(asio::awaitable<void> task, std::chrono::milliseconds limit = 10s) {
    auto done = asio::co_spawn(runtime_.io(), std::move(task), asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
  }

 private:
  fenlatch_core::runtime::Runtime runtime_;
  std::thread thread_;
};

// A file descriptor of a TCP socket, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // A connection to 127.0.0.1:port; an invalid socket when refused.
  static Socket connect_to(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = fenlatch_test::loopback_address(port);
    if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.reset();
    return s;
  }

  // A listening socket on 127.0.0.1 at a port the system chooses.
  static Socket listen_on_loopback(int backlog = 128) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = fenlatch_test::loopback_address(0);
    if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd_, backlog) != 0) s.reset();
    return s;
  }

  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  bool send_all(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

  // True when something (data or the end of the stream) arrives within `limit`.
  bool readable_within(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // Up to `n` bytes: fewer when the stream ends or `limit` passes first.
  std::string read_exact(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable_within(left)) break;
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

  // Everything until the peer closes; `closed` tells whether it did within `limit`.
  std::string read_to_end(bool& closed, std::chrono::milliseconds limit = 10s) const {
    std::string out;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable_within(left)) return out;
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) {
        closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(r));
    }
  }

 private:
  int fd_ = -1;
};

// A destination on 127.0.0.1: every accepted connection is served by
// `serve` on a thread of its own. Dropping it ends every connection.
class Destination {
 public:
  using Serve = std::function<void(const Socket&)>;
  explicit Destination(Serve serve, int backlog = 128)
      : listener_(Socket::listen_on_loopback(backlog)), serve_(std::move(serve)) {
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~Destination() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    accepting_.join();
    {
      const std::lock_guard lock(mutex_);
      for (const auto& c : connections_) ::shutdown(c->fd(), SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
  }
  std::uint16_t port() const { return listener_.local_port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  int accepted() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }

  // Sends back whatever arrives; closes after the client's end of stream.
  static void echo(const Socket& s) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n <= 0 || !s.send_all(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto conn = std::make_shared<Socket>(fd);
      const std::lock_guard lock(mutex_);
      connections_.push_back(conn);
      // The connection ends (both directions) when its handler returns.
      serving_.emplace_back([this, conn] {
        serve_(*conn);
        ::shutdown(conn->fd(), SHUT_RDWR);
      });
    }
  }
  Socket listener_;
  Serve serve_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Socket>> connections_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

// Receives the proxy's log lines (its own named logger) for the life of the
// object.
class LogCapture : public fenlatch_test::LogCapture {
 public:
  LogCapture() : fenlatch_test::LogCapture("restic_executor::restic_backup_tunnel_proxy") {}
};

inline const std::string ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A client whose CONNECT to `destination` went through: the 200 reply has
// been read. An invalid socket otherwise.
inline Socket open_tunnel(std::uint16_t proxy_port, const std::string& destination) {
  Socket s = Socket::connect_to(proxy_port);
  if (s.fd() < 0 || !s.send_all("CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination + "\r\n\r\n") ||
      s.read_exact(ESTABLISHED.size()) != ESTABLISHED) {
    return Socket();
  }
  return s;
}

// Bytes that differ from position to position, so that a lost, doubled or
// reordered chunk shows.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace proxy_test
