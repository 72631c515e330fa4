#pragma once
// Wakes one suspended task from any thread. The task waits on a timer of its
// own executor that never expires by itself; waking moves the expiry into the
// past on that executor, so a wake that comes before the wait has begun is not
// lost either. A waiting task that is cancelled (a time limit, "first of")
// also returns from the wait: the owner of the wakeup tells the two apart by
// its own state, kept under its own lock.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <memory>

namespace fenlatch_core::runtime::detail {

class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex)
      : timer_(std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max())) {}

  // Run by the waiting task, on its own executor (a strand).
  asio::awaitable<void> wait() const {
    auto timer = timer_;
    auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  void wake() const {
    auto timer = timer_;
    asio::post(timer->get_executor(), [timer] { timer->expires_at(std::chrono::steady_clock::time_point::min()); });
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace fenlatch_core::runtime::detail
