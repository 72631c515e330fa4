#include "fenlatch_core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"

namespace rt = fenlatch_core::runtime;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Holds the lock across a suspension point and records when it held it.
asio::awaitable<void> hold_then_note(rt::AsyncMutex& m, std::vector<std::string>& order, std::string name) {
  auto held = co_await m.lock();
  order.push_back(name + "+");
  co_await rt::sleep_for(1ms);
  order.push_back(name + "-");
}

}  // namespace

TEST(AsyncMutex, WaitersGetTheLockInTurnAndNeverOverlap) {
  rt::AsyncMutex m;
  std::vector<std::string> order;
  fenlatch_test::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = m.try_lock();
    EXPECT_TRUE(first.owns());
    EXPECT_FALSE(m.try_lock().owns());
    for (const char* n : {"a", "b", "c"}) asio::co_spawn(ex, hold_then_note(m, order, n), asio::detached);
    co_await asio::post(ex, asio::use_awaitable);  // the three run up to their wait
    EXPECT_TRUE(order.empty());
    first.unlock();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
}

TEST(AsyncMutex, CancelledAndDroppedWaitersGiveTheirPlaceUp) {
  // A waiter abandoned by a time limit leaves the queue, and a holder whose
  // task is cancelled gives the lock back: the last waiter still gets it.
  rt::AsyncMutex m;
  std::vector<std::string> order;
  // The coroutine lambdas live here, not in the coroutine that spawns them:
  // their captures are read through the lambda, which must outlive every
  // task started from it.
  auto gave_up = [&]() -> asio::awaitable<void> {
    auto r = co_await (m.lock() || rt::sleep_for(2ms));
    order.push_back(r.index() == 1 ? "timed-out" : "got-it");
  };
  auto hold_for_an_hour = [&]() -> asio::awaitable<void> {
    auto held = co_await m.lock();
    order.push_back("holder+");
    co_await rt::sleep_for(1h);
  };
  auto holder_cancelled = [&]() -> asio::awaitable<void> {
    auto r = co_await (hold_for_an_hour() || rt::sleep_for(20ms));
    (void)r;
    order.push_back("holder-dropped");
  };
  fenlatch_test::run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = m.try_lock();
    asio::co_spawn(ex, gave_up(), asio::detached);
    asio::co_spawn(ex, holder_cancelled(), asio::detached);
    asio::co_spawn(ex, hold_then_note(m, order, "last"), asio::detached);
    co_await rt::sleep_for(10ms);
    first.unlock();
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"timed-out", "holder+", "holder-dropped", "last+", "last-"}));
}

TEST(AsyncMutex, ExcludesAcrossThreadsOfTheRuntime) {
  rt::AsyncMutex m;
  int counter = 0;  // guarded by m only
  constexpr int TASKS = 8;
  constexpr int ROUNDS = 50;
  auto done = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> finished{0};
    for (int t = 0; t < TASKS; ++t) {
      asio::co_spawn(
          asio::make_strand(static_cast<asio::io_context&>(asio::query(ex, asio::execution::context))),
          [&]() -> asio::awaitable<void> {
            for (int r = 0; r < ROUNDS; ++r) {
              auto held = co_await m.lock();
              const int seen = counter;
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              counter = seen + 1;
            }
            ++finished;
          },
          asio::detached);
    }
    while (finished.load() < TASKS) co_await rt::sleep_for(1ms);
    co_return counter;
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, TASKS * ROUNDS);
}
