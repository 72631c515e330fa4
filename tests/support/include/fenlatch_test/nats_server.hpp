#pragma once
// A real nats-server for tests: token authorisation, JetStream on a store in
// a temporary folder, a WebSocket listener. Inside the sandbox it takes the
// product's ports (34222, WebSocket 9224); outside it takes free ports below
// the range handed out to outgoing connections. It can
// be stopped and started again on the same store, for "server not up yet" and
// restart cases.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

// How a bus server goes away before it is started again on the same port:
// killed (SIGKILL), stopped in order (SIGTERM), or killed and its store lost.
enum class ServerLoss { Killed, StoppedInOrder, StoreLost };
// A name for a table row.
std::string loss_name(ServerLoss loss);
// Its name in a case's listing, in place of the value's bytes.
inline void PrintTo(ServerLoss loss, std::ostream* os) { *os << loss_name(loss); }

class NatsServer {
 public:
  struct Options {
    // Empty: the server admits clients without a token.
    std::string token = "fenlatch-test-token";
    // The monitoring endpoint on a port of the server's choosing, for cases
    // that read the server's own counts. Off by default: that port comes from
    // the ephemeral range, which some cases narrow to the bus port.
    bool monitoring = false;
  };

  NatsServer() : NatsServer(Options{}) {}
  // Chooses the ports and the store; does not start the server.
  explicit NatsServer(Options options);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server and waits (bounded) until it accepts clients.
  fenlatch_core::Status start();
  // Kills the server and waits for it to end.
  void stop();
  // Stops the server as its service manager does (SIGTERM: it tells its
  // clients and writes out its state) and waits for it to end.
  void stop_in_order();
  // Throws away the stopped server's store: the next start comes up on an
  // empty one.
  void clear_store();
  // Takes the running server away as `loss` says and starts it again.
  fenlatch_core::Status replace(ServerLoss loss);
  bool running() const { return child_.has_value(); }
  // The server's process while it runs (-1 when it does not), for cases that
  // stop and continue it.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // A client of this server with its token; throws when it cannot connect.
  asio::awaitable<fenlatch_core::bus::Client> connect() const;

  std::string url() const;
  const std::string& token() const { return options_.token; }
  std::uint16_t port() const { return port_; }
  std::uint16_t websocket_port() const { return ws_port_; }
  // The server's monitoring port (of its own choosing, on 127.0.0.1).
  std::uint16_t monitor_port() const { return monitor_port_; }
  // How many subscriptions the server holds in all (its clients' and its
  // own), read from its monitoring endpoint; nothing when it cannot be read.
  std::optional<std::uint64_t> subscription_count() const;
  // The subjects of every subscription the server holds, read the same way.
  std::optional<std::vector<std::string>> subscribed_subjects() const;
  // The server's own log, for failure messages.
  std::string log() const;
  // Gives the running server its configuration with `extra` added (for
  // example "mappings { ... }" that send a subject nowhere) and waits
  // (bounded) until it has reloaded it; an empty text takes it out again.
  // Later starts keep it.
  fenlatch_core::Status reload(std::string extra);

  // What a server killed now would come back with, read from its store (it
  // writes there a moment after each change): the highest stream sequence
  // the durable consumer has delivered, and whether a message block of the
  // stream holds `bytes`. Nothing / false while it has not written them.
  std::optional<std::uint64_t> stored_delivered_sequence(const std::string& stream,
                                                         const std::string& consumer) const;
  // The durable consumer's state as the store holds it: its bytes, and the
  // stream sequences of its acknowledgement floor and of its last delivery.
  struct StoredConsumer {
    std::string bytes;
    std::uint64_t ack_floor = 0;
    std::uint64_t delivered = 0;
  };
  std::optional<StoredConsumer> stored_consumer(const std::string& stream, const std::string& consumer) const;
  // Puts back a state read earlier, while the server is stopped: the server
  // then comes back with the consumer as it was, whatever the stream has
  // done since (what a server killed between writing the stream and the
  // consumer comes back with).
  void put_stored_consumer(const std::string& stream, const std::string& consumer,
                           const StoredConsumer& state) const;
  bool stream_store_holds(const std::string& stream, const std::string& bytes) const;
  // The folder of the server's JetStream store, for cases that copy, put
  // back or remove it while the server is stopped.
  std::filesystem::path store_dir() const { return dir_ / "js"; }

 private:
  fenlatch_core::Status start_once();
  std::string config_text() const;
  std::string base_config_;
  std::string extra_config_;
  Options options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t ws_port_ = 0;
  std::uint16_t monitor_port_ = 0;
  std::optional<fenlatch_core::process::Child> child_;
};

// Stops a server's process (SIGSTOP) for as long as it lives, as a machine
// too busy to run it would; continues it (SIGCONT) when it ends.
class ServerPause {
 public:
  explicit ServerPause(const NatsServer& server);
  ~ServerPause();
  ServerPause(const ServerPause&) = delete;
  ServerPause& operator=(const ServerPause&) = delete;

 private:
  pid_t pid_;
};

// The next message's payload if one arrives within `limit`; nothing when
// none does or the subscription ends.
asio::awaitable<std::optional<std::string>> next_within(fenlatch_core::bus::Subscription& sub,
                                                        std::chrono::steady_clock::duration limit);

}  // namespace fenlatch_test
