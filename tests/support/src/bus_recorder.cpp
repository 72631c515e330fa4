#include "fenlatch_test/bus_recorder.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

namespace bus = fenlatch_core::bus;
using namespace std::chrono_literals;

struct BusRecorder::Impl {
  std::string url, token, subject;
  fenlatch_core::runtime::Runtime rt{1};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<RecordedMessage> got;
  std::optional<bus::Client> client;
  std::atomic<bool> connected{false};

  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      bus::ConnectOptions options(url, token);
      auto c = co_await bus::Client::connect(std::move(options));
      if (c) {
        auto sub = c->subscribe(subject, ex);
        if (sub && (co_await c->flush()).ok()) {
          {
            std::lock_guard lock(mu);
            client = *c;
          }
          connected = true;
          while (auto msg = co_await sub->next()) {
            std::lock_guard lock(mu);
            got.push_back({std::string(msg->subject()), std::string(msg->data()), std::chrono::steady_clock::now()});
          }
          co_return;
        }
      }
      co_await fenlatch_core::runtime::sleep_for(20ms);
    }
  }
};

BusRecorder::BusRecorder(std::string url, std::string token, std::string subject) : impl_(std::make_unique<Impl>()) {
  impl_->url = std::move(url);
  impl_->token = std::move(token);
  impl_->subject = std::move(subject);
  asio::co_spawn(asio::make_strand(impl_->rt.executor()), impl_->run(), asio::detached);
  impl_->thread = std::thread([this] { impl_->rt.run(); });
}

BusRecorder::~BusRecorder() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->client) impl_->client->close();
  }
  impl_->rt.stop();
  impl_->thread.join();
}

bool BusRecorder::wait_connected(std::chrono::milliseconds limit) {
  return wait_until([&] { return impl_->connected.load(); }, limit);
}

std::vector<RecordedMessage> BusRecorder::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->got;
}

std::optional<RecordedMessage> BusRecorder::wait_for(const std::function<bool(const RecordedMessage&)>& pred,
                                                     std::chrono::milliseconds limit) const {
  std::optional<RecordedMessage> found;
  wait_until(
      [&] {
        std::lock_guard lock(impl_->mu);
        for (const auto& m : impl_->got) {
          if (pred(m)) {
            found = m;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

fenlatch_core::Status BusRecorder::publish(const std::string& subject, const std::string& data) {
  std::optional<bus::Client> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->client;
  }
  if (!c) return fenlatch_core::Error("not connected");
  if (auto st = c->publish(subject, data); !st.ok()) return st;
  std::promise<fenlatch_core::Status> done;
  auto flushed = done.get_future();
  asio::co_spawn(
      impl_->rt.executor(),
      [c, &done]() -> asio::awaitable<void> { done.set_value(co_await c->flush()); },
      asio::detached);
  return flushed.get();
}

}  // namespace fenlatch_test
