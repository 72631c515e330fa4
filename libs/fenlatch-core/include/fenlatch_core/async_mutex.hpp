#pragma once
// A lock that a task can hold across a suspension point: waiting for it
// suspends the task and never blocks a thread. Waiters get the lock in the
// order they asked. A wait can be cancelled (a time limit, "first of");
// a task dropped while it waits, or while it holds the lock, gives its place
// or the lock up. Waiting tasks must run on a strand, as every task does.

#include <asio.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace fenlatch_core::runtime {

class AsyncMutex {
 public:
  // Ownership of the locked mutex; unlocks when dropped.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { unlock(); }

    bool owns() const { return mutex_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits as long as needed.
  asio::awaitable<Lock> lock();
  // The lock when it is free now; an empty Lock otherwise.
  Lock try_lock();

 private:
  struct Waiter;
  struct Ticket;
  // Hands the lock to the first waiter, or frees it.
  void release();
  void abandon(const std::shared_ptr<Waiter>& w);

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace fenlatch_core::runtime
