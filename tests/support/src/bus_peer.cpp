#include "fenlatch_test/bus_peer.hpp"

#include <stdexcept>

#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

namespace bus = fenlatch_core::bus;

BusPeer::BusPeer(const NatsServer& server, const std::vector<std::string>& subjects)
    : BusPeer(server.url(), server.token(), subjects) {}

BusPeer::BusPeer(const std::string& url, const std::string& token, const std::vector<std::string>& subjects)
    : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { io_.run(); });
  try {
    call([&](bus::Client& client) -> asio::awaitable<void> {
      bus::ConnectOptions options(url, token);
      auto connected = co_await bus::Client::connect(std::move(options));
      if (!connected) throw std::runtime_error("cannot connect to " + url + ": " + connected.error().message);
      client = std::move(*connected);
      for (const auto& subject : subjects) {
        auto sub = client.subscribe(subject, io_.get_executor());
        if (!sub) throw std::runtime_error("cannot subscribe to " + subject + ": " + sub.error().message);
        {
          std::lock_guard lock(mu_);
          ++readers_;
        }
        asio::co_spawn(io_, record(std::move(*sub), subject), asio::detached);
      }
      auto flushed = co_await client.flush();
      if (!flushed) throw std::runtime_error("cannot flush: " + flushed.error().message);
    });
  } catch (...) {
    work_.reset();
    io_.stop();
    thread_.join();
    throw;
  }
}

BusPeer::~BusPeer() {
  if (client_.valid()) client_.close();
  // The close ends each subscription from nats.c's own thread, which rings
  // the reader's doorbell on this io_context: the readers must have seen the
  // end and let go of their subscriptions before the io_context goes.
  {
    std::unique_lock lock(mu_);
    (void)changed_.wait_for(lock, std::chrono::seconds(30), [&] { return readers_ == 0; });
  }
  work_.reset();
  io_.stop();
  thread_.join();
}

asio::awaitable<void> BusPeer::record(bus::Subscription sub, std::string subject) {
  while (auto msg = co_await sub.next()) {
    std::lock_guard lock(mu_);
    received_[subject].emplace_back(msg->data());
    changed_.notify_all();
  }
  // Unsubscribes before the count says this reader is gone.
  sub = bus::Subscription();
  std::lock_guard lock(mu_);
  --readers_;
  changed_.notify_all();
}

std::vector<std::string> BusPeer::received(const std::string& subject) {
  std::lock_guard lock(mu_);
  return received_[subject];
}

bool BusPeer::wait_for_count(const std::string& subject, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return received_[subject].size() >= count; });
}

void BusPeer::publish(const std::string& subject, const std::string& payload) {
  call([&](bus::Client& client) -> asio::awaitable<void> {
    auto sent = client.publish(subject, payload);
    if (!sent) throw std::runtime_error("cannot publish on " + subject + ": " + sent.error().message);
    auto flushed = co_await client.flush();
    if (!flushed) throw std::runtime_error("cannot flush: " + flushed.error().message);
  });
}

std::optional<std::string> BusPeer::request(const std::string& subject, const std::string& payload,
                                            std::chrono::milliseconds limit) {
  return call([&](bus::Client& client) -> asio::awaitable<std::optional<std::string>> {
    std::string s = subject;
    std::string p = payload;
    auto reply = co_await client.request(std::move(s), std::move(p), limit);
    if (!reply) co_return std::nullopt;
    co_return std::string(reply->data());
  });
}

fenlatch_core::Result<bus::StreamInfo> BusPeer::ensure_stream(const bus::StreamConfig& config) {
  return call([&](bus::Client& client) -> asio::awaitable<fenlatch_core::Result<bus::StreamInfo>> {
    auto js = client.jetstream();
    if (!js) co_return js.error();
    bus::StreamConfig c = config;
    co_return co_await js->get_or_create_stream(std::move(c));
  });
}

fenlatch_core::Result<bus::StreamInfo> BusPeer::stream_info(const std::string& name) {
  return call([&](bus::Client& client) -> asio::awaitable<fenlatch_core::Result<bus::StreamInfo>> {
    auto js = client.jetstream();
    if (!js) co_return js.error();
    std::string n = name;
    co_return co_await js->stream_info(std::move(n));
  });
}

fenlatch_core::Result<bus::ConsumerInfo> BusPeer::ensure_consumer(const std::string& stream,
                                                                  const bus::ConsumerConfig& config) {
  return call([&](bus::Client& client) -> asio::awaitable<fenlatch_core::Result<bus::ConsumerInfo>> {
    auto js = client.jetstream();
    if (!js) co_return js.error();
    std::string s = stream;
    bus::ConsumerConfig c = config;
    co_return co_await js->get_or_create_consumer(std::move(s), std::move(c));
  });
}

fenlatch_core::Result<bus::ConsumerInfo> BusPeer::consumer_info(const std::string& stream,
                                                                const std::string& durable) {
  return call([&](bus::Client& client) -> asio::awaitable<fenlatch_core::Result<bus::ConsumerInfo>> {
    auto js = client.jetstream();
    if (!js) co_return js.error();
    std::string s = stream;
    std::string d = durable;
    co_return co_await js->consumer_info(std::move(s), std::move(d));
  });
}

fenlatch_core::Result<bus::PubAck> BusPeer::publish_to_stream(const std::string& subject,
                                                              const std::string& payload) {
  return call([&](bus::Client& client) -> asio::awaitable<fenlatch_core::Result<bus::PubAck>> {
    auto js = client.jetstream();
    if (!js) co_return js.error();
    std::string s = subject;
    std::string p = payload;
    bus::Headers none;
    co_return co_await js->publish(std::move(s), std::move(p), std::move(none), std::chrono::seconds(10));
  });
}

bool BusPeer::wait_consumer_settled(const std::string& stream, const std::string& durable,
                                    std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        auto info = consumer_info(stream, durable);
        return info.ok() && info->pending == 0 && info->ack_pending == 0;
      },
      limit, std::chrono::milliseconds(50));
}

RequestAhead::RequestAhead(const NatsServer& server, const std::string& stream, const std::string& consumer)
    : server_(server), stream_(stream), consumer_(consumer) {
  peer_.emplace(server);
  const std::string next = "$JS.API.CONSUMER.MSG.NEXT." + stream + "." + consumer;
  taken_ = std::async(std::launch::async, [this, next] {
    return peer_->request(next, R"({"batch":1,"expires":60000000000})", std::chrono::seconds(60));
  });
}

std::optional<std::string> RequestAhead::taken() { return taken_.get(); }

bool RequestAhead::stored(const std::string& bytes, std::chrono::milliseconds limit) const {
  return wait_until(
      [&] {
        return server_.stream_store_holds(stream_, bytes) &&
               server_.stored_delivered_sequence(stream_, consumer_) == 1u;
      },
      limit);
}

void RequestAhead::close() {
  // The request runs on the connection until it ends.
  if (taken_.valid()) taken_.wait();
  peer_.reset();
}

}  // namespace fenlatch_test
