#include "fenlatch_core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "fenlatch_core/result.hpp"

namespace rt = fenlatch_core::runtime;

TEST(Runtime, BlockingWorkRunsOffTheTaskThreadsAndResultsComeBack) {
  rt::Runtime runtime(2);
  std::atomic<int> result{0};
  std::thread::id task_thread, blocking_thread;
  asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<void> {
        task_thread = std::this_thread::get_id();
        int v = co_await rt::run_blocking([&] {
          blocking_thread = std::this_thread::get_id();
          return 41;
        });
        result = v + 1;
        runtime.stop();
      },
      asio::detached);
  runtime.run();
  EXPECT_EQ(result.load(), 42);
  EXPECT_NE(task_thread, blocking_thread);
}

TEST(Runtime, ExceptionsFromBlockingWorkReachTheCaller) {
  rt::Runtime runtime(1);
  std::string caught;
  asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<void> {
        try {
          co_await rt::run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
          caught = e.what();
        }
        runtime.stop();
      },
      asio::detached);
  runtime.run();
  EXPECT_EQ(caught, "boom");
}

TEST(Runtime, BlockingWorkOwnsItsCapturesExactlyOnce) {
  // Captures with real ownership (a counted handle, a heap-held text) must
  // be moved in and destroyed once, and results without a default value
  // must come back.
  rt::Runtime runtime(1);
  auto owner = std::make_shared<int>(7);
  std::optional<fenlatch_core::Result<std::string>> got;
  asio::co_spawn(
      runtime.io(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          auto work = [owner, text = std::string(200, 'x')]() { return fenlatch_core::Result<std::string>(text + "!"); };
          got.emplace(co_await rt::run_blocking(std::move(work)));
        }
        runtime.stop();
      },
      asio::detached);
  runtime.run();
  ASSERT_TRUE(got.has_value() && got->ok());
  EXPECT_EQ((*got)->size(), 201u);
  EXPECT_EQ(owner.use_count(), 1);
}
