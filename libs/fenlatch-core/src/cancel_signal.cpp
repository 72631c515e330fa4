#include "fenlatch_core/cancel_signal.hpp"

#include <chrono>
#include <mutex>

#include "wakeup.hpp"

namespace fenlatch_core::runtime {

namespace detail {
struct CancelState {
  std::mutex m;
  std::optional<CancelOutcome> outcome;
  std::shared_ptr<Wakeup> waiter;

  void settle(CancelOutcome o) {
    std::shared_ptr<Wakeup> w;
    {
      std::lock_guard g(m);
      if (outcome) return;
      outcome = o;
      w = std::move(waiter);
    }
    if (w) w->wake();
  }
};
}  // namespace detail

namespace {
// Lives in the waiting task's frame, so that a task dropped while it waits is
// never woken.
struct WaitRegistration {
  detail::CancelState* state;
  ~WaitRegistration() {
    std::lock_guard g(state->m);
    state->waiter.reset();
  }
};
}  // namespace

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() { close(); }

void CancelSender::send() {
  if (state_) state_->settle(CancelOutcome::Fired);
}

void CancelSender::close() {
  if (state_) std::exchange(state_, nullptr)->settle(CancelOutcome::Closed);
}

asio::awaitable<CancelOutcome> CancelReceiver::wait() {
  if (!state_) {
    // No channel: wait until the waiting task is cancelled.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    throw asio::system_error(asio::error::operation_aborted);
  }
  auto ex = co_await asio::this_coro::executor;
  auto wakeup = std::make_shared<detail::Wakeup>(ex);
  {
    std::lock_guard g(state_->m);
    if (state_->outcome) co_return *state_->outcome;
    state_->waiter = wakeup;
  }
  WaitRegistration registration{state_.get()};
  co_await wakeup->wait();
  if (auto o = poll()) co_return *o;
  throw asio::system_error(asio::error::operation_aborted);
}

std::optional<CancelOutcome> CancelReceiver::poll() const {
  if (!state_) return std::nullopt;
  std::lock_guard g(state_->m);
  return state_->outcome;
}

std::pair<CancelSender, CancelReceiver> make_cancel_channel() {
  auto s = std::make_shared<detail::CancelState>();
  return {CancelSender(s), CancelReceiver(s)};
}

}  // namespace fenlatch_core::runtime
