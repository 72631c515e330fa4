#pragma once
// A peer on the test bus that lives beside a test body, the way the desktop
// app and the other agents sit beside a program under test: it records what
// arrives on chosen subjects, publishes, sends requests, and runs any bus
// coroutine on its own thread.

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace fenlatch_test {

class BusPeer {
 public:
  // Connects with the server's token and subscribes to each subject; the
  // subscriptions stand at the server once this returns. Throws when the
  // server cannot be reached.
  explicit BusPeer(const NatsServer& server, const std::vector<std::string>& subjects = {});
  // The same for any server at `url` (an empty token presents none).
  BusPeer(const std::string& url, const std::string& token, const std::vector<std::string>& subjects = {});
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // Payloads received so far on a recorded subject, in arrival order.
  std::vector<std::string> received(const std::string& subject);
  // True once at least `count` payloads arrived on the subject.
  bool wait_for_count(const std::string& subject, std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Publishes a core message and waits until the server has it.
  void publish(const std::string& subject, const std::string& payload);
  // Sends a request; the reply's payload, or nothing when none came in time.
  std::optional<std::string> request(const std::string& subject, const std::string& payload,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

  // JetStream through the peer's connection; each call waits for the server.
  // The stream of that name, made with `config` only when it is missing (an
  // existing one is left as it is and described).
  fenlatch_core::Result<fenlatch_core::bus::StreamInfo> ensure_stream(
      const fenlatch_core::bus::StreamConfig& config);
  // The stream's state, without making it; an error when it does not exist.
  fenlatch_core::Result<fenlatch_core::bus::StreamInfo> stream_info(const std::string& name);
  // The same for a durable consumer of `stream`.
  fenlatch_core::Result<fenlatch_core::bus::ConsumerInfo> ensure_consumer(
      const std::string& stream, const fenlatch_core::bus::ConsumerConfig& config);
  // The durable consumer's state; an error when it does not exist.
  fenlatch_core::Result<fenlatch_core::bus::ConsumerInfo> consumer_info(const std::string& stream,
                                                                        const std::string& durable);
  // Publishes into the stream that takes `subject` and waits for the
  // stream's acknowledgement.
  fenlatch_core::Result<fenlatch_core::bus::PubAck> publish_to_stream(const std::string& subject,
                                                                      const std::string& payload);
  // True once the consumer has nothing left to deliver and no delivery that
  // waits for its acknowledgement (each ended in an ACK, or in a NAK or wait
  // after the last delivery it may have).
  bool wait_consumer_settled(const std::string& stream, const std::string& durable,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Runs `make(client)` on the peer's thread and waits for its result.
  template <class F>
  auto call(F make) {
    using A = std::invoke_result_t<F&, fenlatch_core::bus::Client&>;
    using T = typename A::value_type;
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(
        io_,
        [this, make = std::move(make), done]() mutable -> asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await make(client_);
              done->set_value();
            } else {
              done->set_value(co_await make(client_));
            }
          } catch (...) {
            done->set_exception(std::current_exception());
          }
        },
        asio::detached);
    return result.get();
  }

 private:
  asio::awaitable<void> record(fenlatch_core::bus::Subscription sub, std::string subject);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  fenlatch_core::bus::Client client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> received_;
  // Recording tasks still reading their subscription.
  int readers_ = 0;
};

// A pull request for one message that stands ahead of a program's own on a
// durable consumer, on a connection of its own, and never acknowledges what
// it takes: the delivery stays handed out, as it does when the server is
// killed before the acknowledgement comes.
class RequestAhead {
 public:
  // Sends the request; it waits up to a minute for a message.
  RequestAhead(const NatsServer& server, const std::string& stream, const std::string& consumer);
  RequestAhead(const RequestAhead&) = delete;
  RequestAhead& operator=(const RequestAhead&) = delete;

  // What the request took; nothing when none came.
  std::optional<std::string> taken();
  // True once the server's store holds the message with `bytes` and this
  // request's delivery (the consumer's first): what a server killed then
  // comes back with.
  bool stored(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Drops the connection; the delivery stays unacknowledged.
  void close();

 private:
  const NatsServer& server_;
  std::string stream_;
  std::string consumer_;
  // Declared before the request's result, so that the result (which waits
  // for the request to end) goes first.
  std::optional<BusPeer> peer_;
  std::future<std::optional<std::string>> taken_;
};

}  // namespace fenlatch_test
