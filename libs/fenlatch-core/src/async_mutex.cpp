#include "fenlatch_core/async_mutex.hpp"

#include <algorithm>

#include "wakeup.hpp"

namespace fenlatch_core::runtime {

struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wakeup(ex) {}
  detail::Wakeup wakeup;
  bool granted = false;  // under the mutex's m_
};

// Lives in the waiting task's frame: when that frame goes away before the
// wait has been settled (the task was dropped), the place in the queue, or a
// lock already handed over, is given up.
struct AsyncMutex::Ticket {
  AsyncMutex* mutex;
  std::shared_ptr<Waiter> waiter;
  bool settled = false;
  ~Ticket() {
    if (!settled) mutex->abandon(waiter);
  }
};

AsyncMutex::Lock& AsyncMutex::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Lock::unlock() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
}

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  {
    Lock now = try_lock();
    if (now.owns()) co_return std::move(now);
  }
  auto ex = co_await asio::this_coro::executor;
  Ticket ticket{this, std::make_shared<Waiter>(ex)};
  {
    std::lock_guard g(m_);
    if (!locked_) {
      locked_ = true;
      ticket.settled = true;
    } else {
      waiters_.push_back(ticket.waiter);
    }
  }
  if (ticket.settled) co_return Lock(this);
  co_await ticket.waiter->wakeup.wait();
  bool granted = false;
  {
    std::lock_guard g(m_);
    granted = ticket.waiter->granted;
    if (!granted) std::erase(waiters_, ticket.waiter);
    ticket.settled = true;
  }
  if (!granted) throw asio::system_error(asio::error::operation_aborted);
  co_return Lock(this);
}

AsyncMutex::Lock AsyncMutex::try_lock() {
  std::lock_guard g(m_);
  if (locked_) return Lock();
  locked_ = true;
  return Lock(this);
}

void AsyncMutex::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard g(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->wakeup.wake();
}

void AsyncMutex::abandon(const std::shared_ptr<Waiter>& w) {
  bool pass_on = false;
  {
    std::lock_guard g(m_);
    if (w->granted) {
      pass_on = true;
    } else {
      std::erase(waiters_, w);
    }
  }
  if (pass_on) release();
}

}  // namespace fenlatch_core::runtime
