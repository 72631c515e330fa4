#include "fenlatch_core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fenlatch_core/result.hpp"
#include "fenlatch_test/support.hpp"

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

TEST(Runtime, BlockingWorkOfATaskRunsOnItsOwnRuntimesPool) {
  // The first runtime is the program's; a second one lives and ends beside
  // it, as a test's helper runtime does next to a bus peer. A job started
  // from the second one's task belongs to its pool, which the second runtime
  // waits for when it ends: a job on the first one's pool could still be
  // finishing (releasing its hold on the second io_context) after that
  // io_context is gone.
  rt::Runtime first(1);
  for (int round = 0; round < 50; ++round) {
    rt::Runtime second(1);
    unsigned on_first = 0, on_second = 0;
    asio::co_spawn(
        second.io(),
        [&]() -> asio::awaitable<void> {
          auto look = [&] {
            on_first = first.blocking_threads().threads();
            on_second = second.blocking_threads().threads();
          };
          co_await rt::run_blocking(look);
          second.stop();
        },
        asio::detached);
    second.run();
    ASSERT_EQ(on_first, 0u) << "round " << round;
    ASSERT_EQ(on_second, 1u) << "round " << round;
  }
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

// The blocking pool starts threads only while every existing one is busy,
// never more than its cap, and lets them go once there is nothing to do.
TEST(BlockingPool, GrowsWithTheWorkUpToItsCapAndShrinksWhenIdle) {
  struct Case {
    unsigned cap;
    int jobs;
    unsigned expected_threads;
  } cases[] = {{8, 1, 1}, {8, 5, 5}, {2, 5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, cap " + std::to_string(c.cap));
    rt::BlockingPool pool(c.cap, std::chrono::milliseconds(50));
    EXPECT_EQ(pool.threads(), 0u) << "an idle pool holds no thread";
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int running = 0, done = 0;
    for (int i = 0; i < c.jobs; ++i) {
      pool.submit([&] {
        std::unique_lock lock(m);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        ++done;
        cv.notify_all();
      });
    }
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == static_cast<int>(c.expected_threads); }));
    }
    EXPECT_EQ(pool.threads(), c.expected_threads);
    {
      std::unique_lock lock(m);
      release = true;
      cv.notify_all();
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == c.jobs; }))
          << "jobs beyond the cap run once a thread is free";
    }
    // A thread that has been idle for the pool's limit ends.
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return pool.threads() == 0; }, std::chrono::seconds(10),
                                          std::chrono::milliseconds(5)));
    // And it starts again with the next job.
    std::promise<std::thread::id> ran;
    pool.submit([&] { ran.set_value(std::this_thread::get_id()); });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
  }
}

TEST(BlockingPool, JobsQueuedAtTheEndStillRun) {
  std::atomic<int> ran{0};
  {
    rt::BlockingPool pool(1, std::chrono::seconds(10));
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

namespace {
// What a library keeps per thread (OpenSSL's random generator, the bus
// library's error state) is freed after the thread has left the pool's loop.
// The slow cleanup here stands for a busy machine, where that takes a while;
// a program returning from main must not find it still running.
std::atomic<int> g_thread_cleanups_done{0};
struct SlowThreadCleanup {
  bool armed = false;
  ~SlowThreadCleanup() {
    if (!armed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_thread_cleanups_done.fetch_add(1);
  }
};
thread_local SlowThreadCleanup t_slow_cleanup;
}  // namespace

TEST(BlockingPool, NoThreadItStartedIsStillEndingOnceItIsGoneOrTheNextJobIsHandedIn) {
  enum class Ended { ByThePoolsEnd, OnTheIdleLimitThenPoolEnds, OnTheIdleLimitThenNextJob };
  const struct Case {
    const char* name;
    Ended ended;
  } cases[] = {{"busy until the pool ends", Ended::ByThePoolsEnd},
               {"ended on the idle limit, then the pool ends", Ended::OnTheIdleLimitThenPoolEnds},
               {"ended on the idle limit, then a new job", Ended::OnTheIdleLimitThenNextJob}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_thread_cleanups_done = 0;
    const auto idle_limit =
        c.ended == Ended::ByThePoolsEnd ? std::chrono::milliseconds(60'000) : std::chrono::milliseconds(20);
    auto pool = std::make_unique<rt::BlockingPool>(4, idle_limit);
    std::promise<void> ran;
    pool->submit([&] {
      t_slow_cleanup.armed = true;
      ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (c.ended != Ended::ByThePoolsEnd) {
      ASSERT_TRUE(fenlatch_test::wait_until([&] { return pool->threads() == 0; }, std::chrono::seconds(10),
                                            std::chrono::milliseconds(5)));
    }
    if (c.ended == Ended::OnTheIdleLimitThenNextJob) {
      std::promise<void> next;
      pool->submit([&] { next.set_value(); });
      EXPECT_EQ(g_thread_cleanups_done.load(), 1) << "the ended thread is joined before the next job is handed in";
      ASSERT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    pool.reset();
    EXPECT_EQ(g_thread_cleanups_done.load(), 1) << "the thread's own cleanup had finished when the pool was gone";
  }
}
