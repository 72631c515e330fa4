#include "fenlatch_core/heartbeat.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace bus = fenlatch_core::bus;
namespace tel = fenlatch_core::telemetry;
using namespace std::chrono_literals;
using fenlatch_test::run_on_runtime;

namespace {

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }

  fenlatch_test::NatsServer server_;
};

// Virtual time: each sleep moves the clock by the period plus 0.9 s, as if
// every publish took that long, and lets the real runtime breathe briefly.
tel::HeartbeatClock slow_publish_clock() {
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  return tel::HeartbeatClock{[now] { return *now; },
                             [now](std::chrono::steady_clock::duration d) {
                               *now += d + 900ms;
                               return fenlatch_core::runtime::sleep_for(10ms);
                             }};
}

TEST_F(HeartbeatTest, BeatsAtOnceThenAfterEverySleepWithWholeSecondsOfUptime) {
  auto got = run_on_runtime([&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto watcher = co_await server_.connect();
    auto beats = watcher.subscribe("heartbeat.backup_service", ex);
    if (!beats || !(co_await watcher.flush()).ok()) throw std::runtime_error("watcher not ready");
    auto client = co_await server_.connect();
    auto clock = slow_publish_clock();
    tel::spawn_micro_daemon_heartbeat_task_for_test(ex, client, "backup_service", 5, std::move(clock));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto m = co_await beats->next();
      if (!m) throw std::runtime_error("subscription ended");
      seen.push_back(std::string(m->subject()) + " " + std::string(m->data()));
    }
    co_return seen;
  });
  ASSERT_TRUE(got.has_value());
  // 0 s, 5.9 s and 11.8 s after the start: a sleep after each publish,
  // truncated to whole seconds.
  EXPECT_EQ(*got, (std::vector<std::string>{
                      R"(heartbeat.backup_service {"status":"alive","uptime_seconds":0})",
                      R"(heartbeat.backup_service {"status":"alive","uptime_seconds":5})",
                      R"(heartbeat.backup_service {"status":"alive","uptime_seconds":11})",
                  }));
}

TEST_F(HeartbeatTest, FirstBeatOnTheRealClockGoesOutBeforeThePeriod) {
  auto got = run_on_runtime(
      [&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto watcher = co_await server_.connect();
        auto beats = watcher.subscribe("heartbeat.database_writer", ex);
        if (!beats || !(co_await watcher.flush()).ok()) throw std::runtime_error("watcher not ready");
        auto client = co_await server_.connect();
        tel::spawn_micro_daemon_heartbeat_task(ex, client, "database_writer", 5);
        auto m = co_await beats->next();
        co_return m ? std::string(m->data()) : std::string("ended");
      },
      4s);
  ASSERT_TRUE(got.has_value()) << "no heartbeat within 4 s of the start";
  EXPECT_EQ(*got, R"({"status":"alive","uptime_seconds":0})");
}

TEST_F(HeartbeatTest, AClosedConnectionIsLoggedEveryPeriodAndTheTaskGoesOn) {
  fenlatch_test::LogCapture logs;
  const std::string line =
      "[fenlatch_core::telemetry] [error] Failed to publish heartbeat for monitor_updater: Connection Closed";
  auto count = [&] { return fenlatch_test::occurrences(logs.text(), line); };
  auto got = run_on_runtime([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await server_.connect();
    client.close();
    auto clock = slow_publish_clock();
    auto task =
        tel::spawn_micro_daemon_heartbeat_task_for_test(ex, client, "monitor_updater", 5, std::move(clock));
    while (count() < 3) co_await fenlatch_core::runtime::sleep_for(5ms);
    co_return !task.finished();
  });
  ASSERT_TRUE(got.has_value()) << logs.text();
  EXPECT_TRUE(*got) << "the heartbeat task ended";
  EXPECT_GE(count(), 3u);
}

}  // namespace
