#include "fenlatch_test/nats_server.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/loopback.hpp"

namespace fenlatch_test {
namespace fs = std::filesystem;
using fenlatch_core::Error;
using fenlatch_core::Status;

namespace {

constexpr std::uint16_t SANDBOX_PORT = 34222;
constexpr std::uint16_t SANDBOX_WS_PORT = 9224;

// A port the system considers free right now.
std::uint16_t free_port() {
  const fenlatch_core::utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot pick a free port");
  }
  return ntohs(addr.sin_port);
}

// True once the server answers a TCP connection with its INFO line.
bool accepts_clients(std::uint16_t port) {
  const fenlatch_core::utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  sockaddr_in addr = loopback_address(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  pollfd p{s.get(), POLLIN, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  char buf[5] = {0};
  return ::recv(s.get(), buf, 4, 0) == 4 && std::string(buf, 4) == "INFO";
}

}  // namespace

NatsServer::NatsServer(Options options) : options_(std::move(options)) {
  if (in_sandbox()) {
    port_ = SANDBOX_PORT;
    ws_port_ = SANDBOX_WS_PORT;
  } else {
    port_ = free_port();
    ws_port_ = free_port();
  }
}

NatsServer::~NatsServer() { stop(); }

std::string NatsServer::url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

asio::awaitable<fenlatch_core::bus::Client> NatsServer::connect() const {
  fenlatch_core::bus::ConnectOptions options(url(), options_.token);
  auto client = co_await fenlatch_core::bus::Client::connect(std::move(options));
  if (!client) throw std::runtime_error("cannot connect to the test bus: " + client.error().message);
  co_return std::move(*client);
}

std::string NatsServer::log() const { return read_file(dir_ / "nats.log"); }

Status NatsServer::start() {
  if (child_) return {};
  std::string conf = "port: " + std::to_string(port_) + "\nhost: 127.0.0.1\n";
  if (!options_.token.empty()) conf += "authorization { token: \"" + options_.token + "\" }\n";
  conf += "jetstream { store_dir: \"" + (dir_ / "js").string() + "\" }\n";
  conf += "websocket { host: 127.0.0.1, port: " + std::to_string(ws_port_) + ", no_tls: true }\n";
  conf += "log_file: \"" + (dir_ / "nats.log").string() + "\"\n";
  write_file(dir_ / "nats.conf", conf);

  fenlatch_core::process::SpawnOptions opts;
  opts.argv = {"nats-server", "-c", (dir_ / "nats.conf").string()};
  opts.stdout_mode = fenlatch_core::process::Stdio::Null;
  opts.stderr_mode = fenlatch_core::process::Stdio::Null;
  opts.new_process_group = true;
  auto child = fenlatch_core::process::spawn(opts);
  if (!child) return Error("cannot start nats-server: " + child.error().message);
  child_.emplace(std::move(*child));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts_clients(port_)) {
    auto ended = child_->try_wait();
    if ((ended && ended->has_value()) || std::chrono::steady_clock::now() >= deadline) {
      std::string why = ended && ended->has_value()
                            ? "nats-server ended: " + (*ended)->describe()
                            : std::string("nats-server did not accept clients in time");
      stop();
      return Error(why + "\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void NatsServer::stop() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait();
  child_.reset();
}

asio::awaitable<std::optional<std::string>> next_within(fenlatch_core::bus::Subscription& sub,
                                                        std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (sub.next() || timer.async_wait(asio::use_awaitable));
  if (got.index() != 0) co_return std::nullopt;
  auto& msg = std::get<0>(got);
  if (!msg) co_return std::nullopt;
  co_return std::string(msg->data());
}

}  // namespace fenlatch_test
