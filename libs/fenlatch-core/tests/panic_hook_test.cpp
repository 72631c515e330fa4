#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "fenlatch_core/daemon_logging.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"

namespace rt = fenlatch_core::runtime;
namespace utils = fenlatch_core::utils;
using namespace std::chrono_literals;
using fenlatch_test::occurrences;

namespace {

asio::awaitable<void> failing_sampler() {
  co_await rt::sleep_for(1ms);
  throw std::runtime_error("sensor read failed");
}

asio::awaitable<void> counting(std::atomic<int>& ticks) {
  for (;;) {
    ++ticks;
    co_await rt::sleep_for(2ms);
  }
}

TEST(PanicHook, AFailingTaskIsReportedOnceAndTheOtherTasksGoOn) {
  utils::init_daemon_logging_and_panic_hook("Telemetry Service");
  fenlatch_test::LogCapture logs;
  std::atomic<int> ticks{0};
  const std::string report =
      "[fenlatch_core::utils] [error] [Telemetry Service Panic] Unhandled panic in micro-daemon: "
      "in task 'sampler': sensor read failed";
  auto got = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    rt::spawn_task(ex, "loop", counting(ticks));
    auto failed = rt::spawn_task(ex, "sampler", failing_sampler());
    while (!failed.finished()) co_await rt::sleep_for(1ms);
    const int at_failure = ticks.load();
    while (ticks.load() < at_failure + 3) co_await rt::sleep_for(1ms);
    co_return true;
  });
  ASSERT_TRUE(got.has_value()) << "the other task stopped after the failure";
  EXPECT_EQ(occurrences(logs.text(), report), 1u) << logs.text();
  EXPECT_EQ(occurrences(logs.text(), "Panic]"), 1u) << logs.text();
}

TEST(PanicHook, ASecondSetUpKeepsTheOutputAndRenamesTheHook) {
  utils::init_daemon_logging_and_panic_hook("Monitor & Updater");
  auto first_output = spdlog::default_logger();
  utils::init_daemon_logging_and_panic_hook("Elevated Helper");
  EXPECT_EQ(spdlog::default_logger(), first_output);
  fenlatch_test::LogCapture logs;
  utils::report_panic("somewhere: boom");
  EXPECT_NE(logs.text().find("[Elevated Helper Panic] Unhandled panic in micro-daemon: somewhere: boom"),
            std::string::npos)
      << logs.text();
}

}  // namespace
