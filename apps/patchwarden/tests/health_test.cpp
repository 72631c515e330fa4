// The health chain against a real nats-server: heartbeat deadlines on an
// injected clock, the alert texts that lead to a restart request, and own
// broadcasts told apart from other programs' requests.
#include "health.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace bus = fenlatch_core::bus;
using fenlatch_core::runtime::spawn_task;
using fenlatch_core::telemetry::HeartbeatClock;
using patchwarden::Clock;
using namespace std::chrono_literals;

namespace {

// A clock that the test moves: each sleep advances it at once, until
// `sleeps_left` runs out; then sleeps are real (and long), so that the code
// under test stops there.
struct FakeClock {
  std::mutex mu;
  Clock::time_point now = Clock::time_point(100h);
  int sleeps_left = 0;
  // Sleeps begun after `sleeps_left` ran out: the code under test has done
  // everything that came before its first real sleep.
  std::atomic<int> real_sleeps{0};

  HeartbeatClock clock() {
    return HeartbeatClock{[this] {
                            std::lock_guard g(mu);
                            return now;
                          },
                          [this](Clock::duration d) -> asio::awaitable<void> {
                            bool real = false;
                            {
                              std::lock_guard g(mu);
                              if (sleeps_left > 0) {
                                --sleeps_left;
                                now += d;
                              } else {
                                real = true;
                              }
                            }
                            if (real) {
                              ++real_sleeps;
                              co_await fenlatch_core::runtime::sleep_for(1h);
                            }
                          }};
  }
};

struct HealthChain : ::testing::Test {
  fenlatch_test::NatsServer nats;
  fenlatch_test::LogCapture logs;
  void SetUp() override { ASSERT_TRUE(nats.start().ok()) << nats.log(); }
};

// Collects payloads of one subject from inside a task.
struct Collector {
  std::mutex mu;
  std::vector<std::string> got;
  std::size_t size() {
    std::lock_guard g(mu);
    return got.size();
  }
  std::vector<std::string> all() {
    std::lock_guard g(mu);
    return got;
  }
};

asio::awaitable<void> collect(bus::Subscription sub, std::shared_ptr<Collector> into) {
  for (;;) {
    auto m = co_await sub.next();
    if (!m) co_return;
    std::lock_guard g(into->mu);
    into->got.emplace_back(m->data());
  }
}

}  // namespace

TEST(HeartbeatDeadline, LateOnlyPastFifteenSecondsAndNeverItsOwnId) {
  struct Case {
    const char* id;
    Clock::duration age;
    bool late;
  } cases[] = {
      {"database_writer", 15000ms, false}, {"telemetry_service", 15001ms, true},
      {"backup_service", 14999ms, false},  {"elevated_helper", 3600s, true},
      {"monitor_updater", 3600s, false},   {"fresh", 0s, false},
  };
  patchwarden::HeartbeatTable table;
  const Clock::time_point now(1000h);
  for (const auto& c : cases) table.record(c.id, now - c.age);
  const auto late = table.late_ids([&] { return now; });
  for (const auto& c : cases) {
    EXPECT_EQ(std::count(late.begin(), late.end(), c.id), c.late ? 1 : 0) << c.id;
  }
  EXPECT_EQ(late.size(), 2u);
}

// A silence while this program's bus connection was away is the bus's, not
// the agents': no id is late while the connection is down, and once a look
// finds it back (up again, or up with more reconnections than the look
// before) every id has the whole deadline from that look on. An id heard
// after the return counts from its own heartbeat as usual.
TEST(HeartbeatDeadline, CountsFromTheConnectionsReturnAndNeverWhileItIsDown) {
  using fenlatch_core::bus::LinkState;
  const Clock::time_point t0(1000h);
  struct Step {
    Clock::duration at;  // since t0
    std::optional<LinkState> look;
    std::optional<std::string> heard;  // an id heard at this moment
    std::vector<std::string> late;     // at this moment, after the look
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"up all along: late past the deadline",
       {{5s, LinkState{true, 0}, {}, {}}, {15s, {}, {}, {}}, {15001ms, LinkState{true, 0}, {}, {"a", "b"}}}},
      {"down: nothing late, however long",
       {{5s, LinkState{true, 0}, {}, {}}, {10s, LinkState{false, 0}, {}, {}}, {3600s, {}, {}, {}}}},
      {"back after being seen down",
       {{10s, LinkState{false, 0}, {}, {}},
        {40s, LinkState{true, 1}, {}, {}},
        {55s, {}, {}, {}},
        {55001ms, {}, {}, {"a", "b"}}}},
      {"lost and back between two looks",
       {{5s, LinkState{true, 0}, {}, {}},
        {20s, LinkState{true, 1}, {}, {}},
        {35s, {}, {}, {}},
        {35001ms, {}, {}, {"a", "b"}}}},
      {"a later look with the same count keeps the earlier return",
       {{20s, LinkState{true, 2}, {}, {}}, {30s, LinkState{true, 2}, {}, {}}, {35001ms, {}, {}, {"a", "b"}}}},
      {"heard after the return: its own heartbeat counts",
       {{10s, LinkState{true, 1}, {}, {}},
        {20s, {}, "b", {}},
        {25s, {}, {}, {}},
        {25001ms, {}, {}, {"a"}},
        {35001ms, {}, {}, {"a", "b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    patchwarden::HeartbeatTable table;
    table.record("a", t0);
    table.record("b", t0);
    table.record("monitor_updater", t0);
    for (const auto& step : c.steps) {
      const Clock::time_point now = t0 + step.at;
      if (step.look) table.note_link(*step.look, now);
      if (step.heard) table.record(*step.heard, now);
      auto late = table.late_ids([&] { return now; });
      std::sort(late.begin(), late.end());
      EXPECT_EQ(late, step.late) << std::chrono::duration<double>(step.at).count() << " s";
    }
  }
}

TEST(HeartbeatDeadline, SubjectToIdAndAlertText) {
  EXPECT_EQ(patchwarden::heartbeat_id_of("heartbeat.database_writer"), "database_writer");
  EXPECT_EQ(patchwarden::health_alert_text("database_writer"), "Daemon database_writer non-responsive");
}

// Heartbeats arrive through the real subscription; the watcher checks every
// 5 s of the fake clock and reports each silent id at every check until it
// is heard again.
TEST_F(HealthChain, WatcherReportsSilentAgentsAtEachCheckOnTheInjectedClock) {
  FakeClock fake;
  auto alerts = std::make_shared<Collector>();
  auto result = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<bool> {
        auto client = co_await nats.connect();
        auto ex = co_await asio::this_coro::executor;
        auto alert_sub = client.subscribe(patchwarden::HEALTH_ALERT_SUBJECT, ex);
        auto beats = client.subscribe(patchwarden::HEARTBEAT_SUBJECTS, ex);
        if (!alert_sub || !beats) co_return false;
        spawn_task(ex, "alerts", collect(std::move(*alert_sub), alerts));
        auto table = std::make_shared<patchwarden::HeartbeatTable>();
        spawn_task(ex, "recorder", patchwarden::record_heartbeats(std::move(*beats), table, fake.clock()));
        // "late" is heard 1 ms of fake time before "exact"; the watcher starts
        // 10.001 s after "late", so its first check (5 s on) finds "late"
        // 15.001 s and "exact" 15.000 s old.
        (void)client.publish("heartbeat.late", "{}");
        (void)co_await client.flush();
        auto late_heard = [&] { return table->last_seen("late").has_value(); };
        if (!co_await fenlatch_test::wait_until_async(late_heard, 60s)) co_return false;
        {
          std::lock_guard g(fake.mu);
          fake.now += 1ms;
        }
        (void)client.publish("heartbeat.exact", "{}");
        (void)client.publish("heartbeat.monitor_updater", "{}");
        (void)co_await client.flush();
        auto both_heard = [&] { return table->last_seen("exact") && table->last_seen("monitor_updater"); };
        if (!co_await fenlatch_test::wait_until_async(both_heard, 60s)) co_return false;
        {
          std::lock_guard g(fake.mu);
          fake.now += 10s;
          fake.sleeps_left = 2;
        }
        spawn_task(ex, "watcher", patchwarden::watch_heartbeat_deadlines(client, table, fake.clock()));
        // First check (+5 s): only "late". Second (+10 s): both.
        auto three_alerts = [&] { return alerts->size() >= 3; };
        co_return co_await fenlatch_test::wait_until_async(three_alerts, 60s);
      },
      120s);
  ASSERT_TRUE(result.has_value() && *result) << logs.text();
  const auto got = alerts->all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "Daemon late non-responsive");
  EXPECT_EQ(std::count(got.begin() + 1, got.end(), "Daemon late non-responsive"), 1);
  EXPECT_EQ(std::count(got.begin() + 1, got.end(), "Daemon exact non-responsive"), 1);
  EXPECT_EQ(fenlatch_test::occurrences(
                logs.text(), "Daemon 'late' heartbeat missed (>15s)! Triggering health recovery..."),
            2u);
  EXPECT_EQ(fenlatch_test::occurrences(logs.text(), "monitor_updater"), 0u) << logs.text();
}

// The watcher looks at the connection before each check: checks while it is
// down publish nothing, and after it is back an agent silent all along is
// reported only once the deadline has passed again from that check.
TEST_F(HealthChain, WatcherRaisesNoAlertWhileDisconnectedAndCountsFromTheReturn) {
  using fenlatch_core::bus::LinkState;
  FakeClock fake;
  auto alerts = std::make_shared<Collector>();
  // What each check (5 s apart on the fake clock) finds the connection to be.
  const std::vector<LinkState> looks = {{true, 0},  {false, 0}, {false, 0}, {false, 0}, {true, 1},
                                        {true, 1},  {true, 1},  {true, 1},  {true, 1}};
  std::atomic<std::size_t> looked{0};
  patchwarden::LinkReader link = [&]() -> asio::awaitable<LinkState> {
    const std::size_t i = looked++;
    co_return looks.at(std::min(i, looks.size() - 1));
  };
  auto result = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<bool> {
        auto client = co_await nats.connect();
        auto ex = co_await asio::this_coro::executor;
        auto alert_sub = client.subscribe(patchwarden::HEALTH_ALERT_SUBJECT, ex);
        if (!alert_sub) co_return false;
        spawn_task(ex, "alerts", collect(std::move(*alert_sub), alerts));
        (void)co_await client.flush();
        auto table = std::make_shared<patchwarden::HeartbeatTable>();
        table->record("agent", fake.clock().now());
        {
          std::lock_guard g(fake.mu);
          fake.sleeps_left = static_cast<int>(looks.size());
        }
        spawn_task(ex, "watcher", patchwarden::watch_heartbeat_deadlines(client, table, fake.clock(), link));
        // Every check has published what it had to once the watcher sleeps
        // for real; a marker sent after them on the same connection arrives
        // after them.
        auto all_checked = [&] { return fake.real_sleeps.load() > 0; };
        if (!co_await fenlatch_test::wait_until_async(all_checked, 60s)) co_return false;
        (void)client.publish(patchwarden::HEALTH_ALERT_SUBJECT, "marker");
        auto marker_in = [&] {
          const auto got = alerts->all();
          return !got.empty() && got.back() == "marker";
        };
        co_return co_await fenlatch_test::wait_until_async(marker_in, 60s);
      },
      120s);
  ASSERT_TRUE(result.has_value() && *result) << logs.text();
  EXPECT_EQ(looked.load(), looks.size());
  // Checks at 5..45 s: down at 10..20 s, back at 25 s; late again only at
  // 45 s (20 s after the return). Without the return counted, 20..45 s would
  // each have reported it.
  EXPECT_EQ(alerts->all(), (std::vector<std::string>{"Daemon agent non-responsive", "marker"})) << logs.text();
}

// A look at the link against a real server: up while the server answers;
// down while it is stopped (the connection itself stays open, carrying
// nothing) and while it is gone; up again with one more reconnection once a
// new server has taken the connection.
TEST_F(HealthChain, ALookAtTheLinkSeesAHungServerAndTheReconnection) {
  using fenlatch_core::bus::LinkState;
  std::vector<std::string> seen;
  auto describe = [](const LinkState& l) {
    return std::string(l.connected ? "up " : "down ") + std::to_string(l.reconnects);
  };
  auto result = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<bool> {
        auto client = co_await nats.connect();
        const LinkState first = co_await patchwarden::look_at_link(client);
        seen.push_back(describe(first));
        ::kill(nats.pid(), SIGSTOP);
        // A stop takes effect a moment after the signal: until then the
        // server may still answer.
        auto stopped = [&] {
          for (const auto& p : fenlatch_test::process_table()) {
            if (p.pid == nats.pid()) return p.state == 'T';
          }
          return false;
        };
        if (!co_await fenlatch_test::wait_until_async(stopped, 60s)) co_return false;
        const LinkState hung = co_await patchwarden::look_at_link(client);
        seen.push_back(describe(hung));
        seen.push_back(describe(client.link_state()));
        ::kill(nats.pid(), SIGCONT);
        const LinkState resumed = co_await patchwarden::look_at_link(client);
        seen.push_back(describe(resumed));
        nats.stop();
        auto lost = [&] { return !client.link_state().connected; };
        if (!co_await fenlatch_test::wait_until_async(lost, 60s)) co_return false;
        const LinkState away = co_await patchwarden::look_at_link(client);
        seen.push_back(describe(away));
        if (!nats.start().ok()) co_return false;
        auto back = [&] { return client.link_state().connected; };
        if (!co_await fenlatch_test::wait_until_async(back, 60s)) co_return false;
        const LinkState again = co_await patchwarden::look_at_link(client);
        seen.push_back(describe(again));
        co_return true;
      },
      120s);
  ASSERT_TRUE(result.has_value() && *result) << ::testing::PrintToString(seen) << nats.log();
  EXPECT_EQ(seen, (std::vector<std::string>{"up 0", "down 0", "up 0", "up 0", "down 0", "up 1"}));
}

// Each alert is logged when it is readable text; only those that report a
// silent agent become a restart request, one each, in order.
TEST_F(HealthChain, AlertTextsThatCallForARestart) {
  struct Case {
    std::string text;
    bool restart;
    bool logged;
  } cases[] = {
      {"Daemon database_writer non-responsive", true, true},
      {"heartbeat missed by the desktop app", true, true},
      {"Missed heartbeat", false, true},
      {"Daemon x NON-RESPONSIVE", false, true},
      {"disk almost full", false, true},
      {"", false, true},
      {std::string("\xff\xfe non-responsive", 17), false, false},
  };
  auto requests = std::make_shared<Collector>();
  std::size_t expected = 0;
  for (const auto& c : cases) expected += c.restart ? 1 : 0;
  auto result = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<bool> {
        auto client = co_await nats.connect();
        auto ex = co_await asio::this_coro::executor;
        auto restart_sub = client.subscribe(patchwarden::RESTART_ENGINES_SUBJECT, ex);
        auto alert_sub = client.subscribe(patchwarden::HEALTH_ALERT_SUBJECT, ex);
        if (!restart_sub || !alert_sub) co_return false;
        spawn_task(ex, "requests", collect(std::move(*restart_sub), requests));
        spawn_task(ex, "handler", patchwarden::handle_health_alerts(client, std::move(*alert_sub)));
        (void)co_await client.flush();
        for (const auto& c : cases) (void)client.publish(patchwarden::HEALTH_ALERT_SUBJECT, c.text);
        // Handled in order: once the last one's request is in, all were handled.
        (void)client.publish(patchwarden::HEALTH_ALERT_SUBJECT, "Daemon last non-responsive");
        auto all_requests = [&] { return requests->size() >= expected + 1; };
        co_return co_await fenlatch_test::wait_until_async(all_requests, 60s);
      },
      120s);
  ASSERT_TRUE(result.has_value() && *result) << logs.text();
  EXPECT_EQ(requests->all(), std::vector<std::string>(expected + 1, "health_alert_recovery"));
  const std::string text = logs.text();
  for (const auto& c : cases) {
    const std::string line = "[Monitor-Updater] Active health alert subscriber received alert: '" + c.text +
                             "'. Initiating micro-daemon recovery...";
    EXPECT_EQ(fenlatch_test::occurrences(text, line), c.logged ? 1u : 0u) << c.text;
  }
  EXPECT_EQ(fenlatch_test::occurrences(text, "received alert:"), 7u) << text;
}

// A restart request is answered by a shutdown request that carries this
// process's sender mark, then the forced stops of every target, in order,
// then the final line.
TEST_F(HealthChain, RestartCycleBroadcastsMarkedShutdownThenStopsEachTarget) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::optional<std::string>>> shutdowns;
  auto result = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<bool> {
        auto client = co_await nats.connect();
        auto ex = co_await asio::this_coro::executor;
        auto shutdown_sub = client.subscribe(patchwarden::SHUTDOWN_REQUEST_SUBJECT, ex);
        auto restart_sub = client.subscribe(patchwarden::RESTART_ENGINES_SUBJECT, ex);
        if (!shutdown_sub || !restart_sub) co_return false;
        patchwarden::RestartSettings settings;
        settings.sender_id = "me";
        settings.pause = 1ms;
        // Names no process has: the cycle runs pkill for each and goes on.
        settings.targets = {"no-such-agent-1", "no-such-agent-2"};
        spawn_task(ex, "restart",
                   patchwarden::handle_restart_engines(client, std::move(*restart_sub), settings));
        (void)co_await client.flush();
        (void)client.publish(patchwarden::RESTART_ENGINES_SUBJECT, "health_alert_recovery");
        auto m = co_await shutdown_sub->next();
        if (!m) co_return false;
        {
          std::lock_guard g(mu);
          shutdowns.emplace_back(std::string(m->data()), m->header(patchwarden::SENDER_HEADER));
        }
        const bool own =
            patchwarden::is_own_request(*m, "me") && !patchwarden::is_own_request(*m, "someone else");
        if (!own) co_return false;
        auto cycle_ended = [&] {
          return logs.has(spdlog::level::info,
                          "Micro-daemons terminated. Watchdog supervisor will now respawn clean instances.");
        };
        co_return co_await fenlatch_test::wait_until_async(cycle_ended, 60s);
      },
      120s);
  ASSERT_TRUE(result.has_value() && *result) << logs.text();
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_EQ(shutdowns[0].first, "restart_requested");
  EXPECT_EQ(shutdowns[0].second, std::optional<std::string>("me"));
  EXPECT_TRUE(
      logs.has(spdlog::level::info,
               "Received 'system.restart_engines' command. Initiating clean micro-daemon restart cycle..."));
}
