#include "fenlatch_core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>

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
