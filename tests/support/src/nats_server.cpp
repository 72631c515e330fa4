#include "fenlatch_test/nats_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/loopback.hpp"
#include "fenlatch_test/processes.hpp"

namespace fenlatch_test {
namespace fs = std::filesystem;
using fenlatch_core::Error;
using fenlatch_core::Status;

namespace {

constexpr std::uint16_t SANDBOX_PORT = 34222;
constexpr std::uint16_t SANDBOX_WS_PORT = 9224;

// The port the server reports in its log on a line starting with `prefix`
// (it writes that line once it listens), or 0 while there is none.
std::uint16_t logged_port(const std::string& log, const std::string& prefix) {
  const auto at = log.rfind(prefix);
  if (at == std::string::npos) return 0;
  const auto colon = log.find_first_of(":\n", at + prefix.size());
  if (colon == std::string::npos || log[colon] != ':') return 0;
  unsigned long port = 0;
  for (std::size_t i = colon + 1; i < log.size() && std::isdigit(static_cast<unsigned char>(log[i])); ++i) {
    port = port * 10 + static_cast<unsigned long>(log[i] - '0');
    if (port > 65535) return 0;
  }
  return static_cast<std::uint16_t>(port);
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

// The lowest port the system hands out to connections made without a port
// of their own (and to a listener asking for any port).
std::uint16_t ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(range >> low) || low == 0 || low > 65535) return 32768;
  return static_cast<std::uint16_t>(low);
}

bool bindable(std::uint16_t port) {
  const fenlatch_core::utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return false;
  sockaddr_in addr = loopback_address(port);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A port for a server that is stopped and started again on it: below the
// range the system hands out to outgoing connections, so that no client of
// another case can take it as its own end while the server is down (the
// next start would then fail to bind it). Another case may still pick the
// same one at once: a first start that cannot bind picks again. 0 when
// there is no room below that range.
std::uint16_t restartable_port() {
  constexpr std::uint16_t lowest = 10000;
  const std::uint16_t end = ephemeral_low();
  if (end <= lowest + 1000) return 0;
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> in_range(lowest, end - 1u);
  for (int tries = 0; tries < 100; ++tries) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    if (bindable(port)) return port;
  }
  return 0;
}

}  // namespace

// Outside the sandbox the ports are chosen at the first start and kept for
// every later start (the programs under test were told them).
NatsServer::NatsServer(Options options) : options_(std::move(options)) {
  if (in_sandbox()) {
    port_ = SANDBOX_PORT;
    ws_port_ = SANDBOX_WS_PORT;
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

namespace {

// The folder of a stream in the server's store (clients with a token use
// the global account).
fs::path stream_folder(const fs::path& store, const std::string& stream) {
  return store / "jetstream" / "$G" / "streams" / stream;
}

}  // namespace

std::optional<std::uint64_t> NatsServer::stored_delivered_sequence(const std::string& stream,
                                                                   const std::string& consumer) const {
  const auto state = stored_consumer(stream, consumer);
  if (!state) return std::nullopt;
  return state->delivered;
}

std::optional<NatsServer::StoredConsumer> NatsServer::stored_consumer(const std::string& stream,
                                                                      const std::string& consumer) const {
  std::error_code ec;
  const fs::path state = stream_folder(dir_ / "js", stream) / "obs" / consumer / "o.dat";
  if (!fs::exists(state, ec)) return std::nullopt;
  StoredConsumer stored;
  stored.bytes = read_file(state);
  // Two header bytes, then unsigned varints: the acknowledgement floor
  // (consumer, stream), then the delivered sequences (consumer, stream).
  std::size_t at = 2;
  std::uint64_t fields[4] = {};
  for (auto& value : fields) {
    for (int shift = 0;; shift += 7) {
      if (at >= stored.bytes.size() || shift > 63) return std::nullopt;
      const auto byte = static_cast<unsigned char>(stored.bytes[at++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
  }
  stored.ack_floor = fields[1];
  stored.delivered = fields[3];
  return stored;
}

void NatsServer::put_stored_consumer(const std::string& stream, const std::string& consumer,
                                     const StoredConsumer& state) const {
  if (running()) throw std::runtime_error("a consumer's stored state is put back only while the server is stopped");
  write_file(stream_folder(dir_ / "js", stream) / "obs" / consumer / "o.dat", state.bytes);
}

bool NatsServer::stream_store_holds(const std::string& stream, const std::string& bytes) const {
  std::error_code ec;
  const fs::path blocks = stream_folder(dir_ / "js", stream) / "msgs";
  for (fs::directory_iterator it(blocks, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".blk") continue;
    if (read_file(it->path()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

Status NatsServer::start() {
  if (child_) return {};
  // A first start outside the sandbox chooses its ports; one that cannot
  // bind them (another case took one a moment earlier) chooses again.
  const bool choosing = port_ == 0 && ws_port_ == 0;
  for (int attempt = 1;; ++attempt) {
    if (choosing) {
      port_ = restartable_port();
      ws_port_ = restartable_port();
    }
    auto started = start_once();
    if (started || !choosing || attempt == 5 ||
        started.error().message.find("address already in use") == std::string::npos) {
      if (!started && choosing) port_ = ws_port_ = 0;
      return started;
    }
  }
}

Status NatsServer::start_once() {
  // -1: a port of the server's own choosing.
  base_config_ = config_text();
  write_file(dir_ / "nats.conf", base_config_ + extra_config_);

  // The log is appended to by every start on this store: only what this
  // start writes counts.
  const std::size_t log_before = fs::exists(dir_ / "nats.log") ? log().size() : 0;
  const auto fresh_log = [&] {
    const std::string log_text = fs::exists(dir_ / "nats.log") ? log() : std::string();
    return log_text.size() > log_before ? log_text.substr(log_before) : std::string();
  };

  fenlatch_core::process::SpawnOptions opts;
  opts.argv = {"nats-server", "-c", (dir_ / "nats.conf").string()};
  opts.stdout_mode = fenlatch_core::process::Stdio::Null;
  opts.stderr_mode = fenlatch_core::process::Stdio::Null;
  opts.new_process_group = true;
  auto child = spawn_test_server(opts);
  if (!child) return Error("cannot start nats-server: " + child.error().message);
  child_.emplace(std::move(*child));

  const auto listening = [&] {
    if (port_ == 0 || ws_port_ == 0) {
      const std::string fresh = fresh_log();
      const std::uint16_t client = logged_port(fresh, "Listening for client connections on ");
      const std::uint16_t ws = logged_port(fresh, "Listening for websocket clients on ws://");
      if (client == 0 || ws == 0) return false;
      port_ = client;
      ws_port_ = ws;
    }
    if (options_.monitoring && monitor_port_ == 0) {
      monitor_port_ = logged_port(fresh_log(), "Starting http monitor on ");
      if (monitor_port_ == 0) return false;
    }
    return accepts_clients(port_);
  };
  // Far above a start's time on a busy machine: a server that is not up by
  // then is not coming up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!listening()) {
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

std::string NatsServer::config_text() const {
  // -1: a port of the server's own choosing.
  const auto port_setting = [](std::uint16_t p) { return p == 0 ? std::string("-1") : std::to_string(p); };
  std::string conf = "port: " + port_setting(port_) + "\nhost: 127.0.0.1\n";
  if (!options_.token.empty()) conf += "authorization { token: \"" + options_.token + "\" }\n";
  conf += "jetstream { store_dir: \"" + (dir_ / "js").string() + "\" }\n";
  conf += "websocket { host: 127.0.0.1, port: " + port_setting(ws_port_) + ", no_tls: true }\n";
  conf += "log_file: \"" + (dir_ / "nats.log").string() + "\"\n";
  if (options_.monitoring) conf += "http_port: -1\n";
  return conf;
}

Status NatsServer::reload(std::string extra) {
  if (!child_) return Error("nats-server is not running");
  extra_config_ = std::move(extra);
  // The settings of the start as they were written (a reload may not change
  // a port, not even from "any" to the one the server took).
  write_file(dir_ / "nats.conf", base_config_ + extra_config_);
  const std::string done = "Reloaded server configuration";
  const auto reloads = [&] {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(done); at != std::string::npos; at = text.find(done, at + 1)) ++n;
    return n;
  };
  const std::size_t before = reloads();
  if (::kill(child_->pid(), SIGHUP) != 0) return Error("cannot signal nats-server");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reloads() == before) {
    if (std::chrono::steady_clock::now() >= deadline) return Error("nats-server did not reload\n" + log());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void NatsServer::stop_in_order() {
  if (!child_) return;
  child_->signal(SIGTERM);
  (void)child_->wait();
  child_.reset();
  monitor_port_ = 0;
}

void NatsServer::clear_store() {
  if (child_) throw std::logic_error("the store of a running server cannot be cleared");
  std::error_code ec;
  fs::remove_all(dir_ / "js", ec);
  if (ec) throw std::runtime_error("could not clear the server's store: " + ec.message());
}

std::string loss_name(ServerLoss loss) {
  switch (loss) {
    case ServerLoss::Killed:
      return "Killed";
    case ServerLoss::StoppedInOrder:
      return "StoppedInOrder";
    case ServerLoss::StoreLost:
      return "StoreLost";
  }
  return "Unknown";
}

fenlatch_core::Status NatsServer::replace(ServerLoss loss) {
  if (loss == ServerLoss::StoppedInOrder) {
    stop_in_order();
  } else {
    stop();
  }
  if (loss == ServerLoss::StoreLost) clear_store();
  return start();
}

void NatsServer::stop() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait();
  child_.reset();
  // A later start picks a new one.
  monitor_port_ = 0;
}

namespace {

// One JSON document of the server's monitoring endpoint; nothing when it
// cannot be read.
std::optional<nlohmann::json> monitor_json(std::uint16_t port, const std::string& path) {
  if (port == 0) return std::nullopt;
  const fenlatch_core::utils::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::nullopt;
  sockaddr_in addr = loopback_address(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  const auto body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  auto parsed = nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<std::uint64_t> NatsServer::subscription_count() const {
  const auto parsed = monitor_json(monitor_port_, "/subsz");
  if (!parsed || !parsed->contains("num_subscriptions")) return std::nullopt;
  return (*parsed)["num_subscriptions"].get<std::uint64_t>();
}

std::optional<std::vector<std::string>> NatsServer::subscribed_subjects() const {
  const auto parsed = monitor_json(monitor_port_, "/subsz?subs=1&limit=100000");
  if (!parsed) return std::nullopt;
  std::vector<std::string> subjects;
  for (const auto& sub : parsed->value("subscriptions_list", nlohmann::json::array())) {
    if (sub.is_object() && sub.contains("subject")) subjects.push_back(sub["subject"].get<std::string>());
  }
  return subjects;
}

ServerPause::ServerPause(const NatsServer& server) : pid_(server.pid()) {
  if (pid_ <= 0 || !stop_process(pid_)) throw std::runtime_error("cannot stop the test bus");
}

ServerPause::~ServerPause() { (void)::kill(pid_, SIGCONT); }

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
