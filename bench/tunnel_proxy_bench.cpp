// Throughput of the loopback tunnel proxy against the same transfer straight
// over loopback, measured side by side in one run.
//
//   tunnel_proxy_bench [GiB per transfer, default 1] [rounds, default 5]
//
// Each round sends the bytes to a sink three ways: directly, through the
// simplest relay there is (one thread, blocking receive and send, 32 KiB),
// and through a CONNECT tunnel of the proxy. It prints each transfer, the
// median throughput and CPU of each kind (loopback figures in a virtual machine
// vary from round to round), the ratio proxied/bare relay (target: at least
// 1.0; what any relay of one stream can reach on this machine), the ratio
// proxied/direct, and the CPU seconds per GiB that the proxy adds (process
// CPU of a proxied transfer minus that of a direct one; client and sink are
// the same in both; target: at most 0.6), beside the whole direct transfer's
// and the bare relay's own.

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fenlatch_core/runtime.hpp"
#include "restic_executor/tunnel_proxy.hpp"

namespace {

namespace trp = restic_executor::restic_backup_tunnel_proxy;
constexpr std::size_t IO_CHUNK = 64 * 1024;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int connect_to(std::uint16_t port);

// Accepts connections on 127.0.0.1 one after the other and hands each to
// `serve`, which owns it.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) die("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve_(c);
        ::close(c);
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads each connection to its end and tells how much the last one brought.
class Sink {
 public:
  std::uint16_t port() const { return server_.port(); }
  std::uint64_t drained() const { return drained_.load(); }

 private:
  std::atomic<std::uint64_t> drained_{0};
  std::vector<char> buffer_ = std::vector<char>(IO_CHUNK);
  LoopbackServer server_{[this](int c) {
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::recv(c, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    drained_.store(total);
  }};
};

// Relays each connection with one thread and blocking calls: the anchor for
// what a relay of a single stream costs on this machine.
class BareRelay {
 public:
  explicit BareRelay(std::uint16_t destination_port) : destination_port_(destination_port) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  std::uint16_t destination_port_;
  std::vector<char> buffer_ = std::vector<char>(32768);
  LoopbackServer server_{[this](int c) {
    const int d = connect_to(destination_port_);
    for (;;) {
      const ssize_t n = ::recv(c, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(d, buffer_.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) die("relay send");
        off += w;
      }
    }
    ::shutdown(d, SHUT_WR);
    ::close(d);
  }};
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

void send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) die("send");
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Measured {
  double seconds;
  double cpu;
};

// Sends `bytes` over `fd`, closes, and waits until the sink has read them all.
Measured transfer(int fd, const Sink& sink, std::uint64_t bytes, const std::vector<char>& block) {
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    send_all(fd, block.data(), n);
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
  ::close(fd);
  while (sink.drained() != bytes) std::this_thread::yield();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds() - cpu0};
}

// The CPU clocks of the runtime's task threads, where the proxy runs: one
// handler per thread records its clock, and none returns before all have, so
// that each lands on a thread of its own.
std::vector<clockid_t> task_thread_clocks(fenlatch_core::runtime::Runtime& runtime) {
  const unsigned n = runtime.workers();
  std::vector<clockid_t> clocks(n);
  std::latch all_in(n);
  std::latch recorded(n);
  for (unsigned i = 0; i < n; ++i) {
    asio::post(runtime.executor(), [&, i] {
      ::pthread_getcpuclockid(::pthread_self(), &clocks[i]);
      all_in.arrive_and_wait();
      recorded.count_down();
    });
  }
  recorded.wait();
  return clocks;
}

double thread_cpu_seconds(const std::vector<clockid_t>& clocks) {
  double total = 0;
  for (clockid_t c : clocks) {
    timespec ts{};
    ::clock_gettime(c, &ts);
    total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return total;
}

int open_tunnel(std::uint16_t proxy_port, std::uint16_t sink_port) {
  const int fd = connect_to(proxy_port);
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(sink_port) + " HTTP/1.1\r\n\r\n";
  send_all(fd, request.data(), request.size());
  const std::string expected = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string reply(expected.size(), '\0');
  std::size_t got = 0;
  while (got < reply.size()) {
    const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    if (n <= 0) die("tunnel reply");
    got += static_cast<std::size_t>(n);
  }
  if (reply != expected) {
    std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto bytes = static_cast<std::uint64_t>(gib * GIB);
  if (bytes == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [GiB per transfer] [rounds]\n", argv[0]);
    return 2;
  }

  // The worker's runtime: one task thread per core.
  fenlatch_core::runtime::Runtime runtime;
  std::thread runner([&] { runtime.run(); });
  const std::vector<clockid_t> proxy_clocks = task_thread_clocks(runtime);
  auto proxy = trp::start_restic_backup_tunnel_proxy(runtime.executor(), 0, 0);
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message.c_str());
    return 1;
  }
  Sink sink;
  BareRelay bare(sink.port());
  std::vector<char> block(IO_CHUNK);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);

  std::printf("%.2f GiB per transfer, %d rounds, %u task threads\n", gib, rounds, runtime.workers());
  const double per = bytes / GIB;
  std::vector<double> direct_rate, bare_rate, proxied_rate, direct_cpu, bare_cpu, proxied_cpu, own_cpu;
  for (int r = 0; r < rounds; ++r) {
    const Measured direct = transfer(connect_to(sink.port()), sink, bytes, block);
    const Measured relayed = transfer(connect_to(bare.port()), sink, bytes, block);
    trp::reset_restic_backup_proxy_atomic_counters();
    const double own0 = thread_cpu_seconds(proxy_clocks);
    const Measured proxied = transfer(open_tunnel(proxy->port(), sink.port()), sink, bytes, block);
    while (trp::PROXY_UPLOAD_BYTES.load() != bytes) std::this_thread::yield();
    own_cpu.push_back((thread_cpu_seconds(proxy_clocks) - own0) / per);
    direct_rate.push_back(per / direct.seconds);
    bare_rate.push_back(per / relayed.seconds);
    proxied_rate.push_back(per / proxied.seconds);
    direct_cpu.push_back(direct.cpu / per);
    bare_cpu.push_back(relayed.cpu / per);
    proxied_cpu.push_back(proxied.cpu / per);
    std::printf("round %d: direct %.2f GiB/s (%.2f CPU s/GiB), bare relay %.2f GiB/s (%.2f CPU s/GiB), proxied %.2f "
                "GiB/s (%.2f CPU s/GiB, of which the proxy's threads %.2f)\n",
                r + 1, direct_rate.back(), direct_cpu.back(), bare_rate.back(), bare_cpu.back(), proxied_rate.back(),
                proxied_cpu.back(), own_cpu.back());
  }
  const double d = median(direct_rate), b = median(bare_rate), p = median(proxied_rate);
  const double dc = median(direct_cpu), bc = median(bare_cpu), pc = median(proxied_cpu);
  std::printf("median: direct %.2f GiB/s, bare relay %.2f GiB/s, proxied %.2f GiB/s\n", d, b, p);
  std::printf("ratio proxied/bare relay: %.3f (target >= 1.0)\n", p / b);
  std::printf("ratio proxied/direct: %.3f; bare relay/direct: %.3f\n", p / d, b / d);
  std::printf("proxy CPU: %.3f s/GiB on its own threads (target <= 0.6); %.3f s/GiB added to the process; bare "
              "relay's own %.3f s/GiB; the whole direct transfer (sender and receiver) %.3f s/GiB\n",
              median(own_cpu), pc - dc, bc - dc, dc);

  runtime.stop();
  runner.join();
  return 0;
}
