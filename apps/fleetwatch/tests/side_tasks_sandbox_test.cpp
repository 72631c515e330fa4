// The loop's side tasks against a real nats-server: presence pings,
// heartbeat collection and SMART forwarding (with the cloud test server).
#include <gtest/gtest.h>


#include <mutex>
#include <set>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "presence.hpp"
#include "fleetwatch_fixtures.hpp"
#include "smart_forwarder.hpp"

namespace bus = fenlatch_core::bus;
namespace governor = fenlatch_core::governor;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fenlatch_core::runtime::spawn_task;

namespace {

struct SideTasks : ::testing::Test {
  fenlatch_test::NatsServer nats;
  fenlatch_test::LogCapture logs;
  fenlatch_test::TempDir dir;
  std::shared_ptr<fleetwatch::SharedState> shared = fleetwatch_test::shared_state_in(dir);
  void SetUp() override { ASSERT_TRUE(nats.start().ok()) << nats.log(); }

  // Starts the forwarder on `client` and yields a subscription to what it
  // publishes, once the server has both subscriptions.
  asio::awaitable<bus::Subscription> start_forwarder(const bus::Client& client) {
    auto ex = co_await asio::this_coro::executor;
    auto history = client.subscribe("telemetry.node.disk_history", ex);
    if (!history) throw std::runtime_error(history.error().message);
    spawn_task(ex, "forwarder", fleetwatch::forward_smartctl_diagnostics(client, shared));
    auto flushed = co_await client.flush();
    if (!flushed) throw std::runtime_error(flushed.error().message);
    co_return std::move(*history);
  }
};

}  // namespace

TEST(HeartbeatReading, KeyAndUptime) {
  struct Case {
    const char* subject;
    const char* payload;
    const char* key;
    std::uint64_t uptime;
  } cases[] = {
      {"heartbeat.database_writer", R"({"status":"alive","uptime_seconds":42})", "database_writer", 42},
      {"heartbeat.heartbeat.x", R"({"uptime_seconds":7})", "x", 7},
      {"heartbeat.a", "not json", "a", 0},
      {"heartbeat.a", R"({"uptime_seconds":-3})", "a", 0},
      {"heartbeat.a", R"({"uptime_seconds":1.5})", "a", 0},
      {"heartbeat.a", R"({"uptime_seconds":"9"})", "a", 0},
      {"heartbeat.a", R"([42])", "a", 0},
      {"heartbeat.a", R"({"status":"alive"})", "a", 0},
  };
  for (const auto& c : cases) {
    const auto [key, uptime] = fleetwatch::read_heartbeat(c.subject, c.payload);
    EXPECT_EQ(key, c.key) << c.subject << " " << c.payload;
    EXPECT_EQ(uptime, c.uptime) << c.subject << " " << c.payload;
  }
}

TEST_F(SideTasks, HeartbeatsLeaveEachSendersLatestUptime) {
  auto done = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto client = co_await nats.connect();
    auto ex = co_await asio::this_coro::executor;
    spawn_task(ex, "collector", fleetwatch::collect_micro_daemon_heartbeats(client, shared));
    auto uptime_of = [&](const std::string& key) -> std::optional<std::uint64_t> {
      return shared->uptimes.with([&](fleetwatch::EngineUptimes& m) -> std::optional<std::uint64_t> {
        auto it = m.find(key);
        return it == m.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
      });
    };
    // The subscription stands once a published heartbeat is heard.
    if (!co_await fenlatch_test::wait_until_async([&] {
          (void)client.publish("heartbeat.database_writer", R"({"status":"alive","uptime_seconds":42})");
          return uptime_of("database_writer") == 42u;
        }))
      co_return false;
    (void)client.publish("heartbeat.database_writer", R"({"status":"alive","uptime_seconds":7})");
    (void)client.publish("heartbeat.elevated_helper", "garbage");
    if (!co_await fenlatch_test::wait_until_async([&] { return uptime_of("database_writer") == 7u && uptime_of("elevated_helper") == 0u; }))
      co_return false;
    co_return shared->uptimes.get().size() == 2;
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

TEST_F(SideTasks, APingOnAnyPresenceSubjectHoldsWatchingForTheWindow) {
  auto fake_now = std::make_shared<std::atomic<Clock::rep>>(Clock::time_point(500h).time_since_epoch().count());
  shared->governor.with([&](governor::TelemetryGovernor& g) {
    g.set_clock_for_test([fake_now] { return Clock::time_point(Clock::duration(fake_now->load())); });
  });
  auto evaluate = [&] {
    return shared->governor.with([](governor::TelemetryGovernor& g) {
      return g.evaluate_mode(true, std::nullopt, std::nullopt, 10.0, 10.0).mode;
    });
  };
  auto done = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto client = co_await nats.connect();
    auto ex = co_await asio::this_coro::executor;
    co_await fleetwatch::watch_spectator_presence(client, shared);
    auto flushed = co_await client.flush();
    if (!flushed) co_return false;
    (void)client.publish("presence.telemetry.desk", "");
    const std::string line = "[Spectator Presence] Received live presence ping on presence.telemetry.desk";
    // Three of the six subscriptions match this subject.
    if (!co_await fenlatch_test::wait_until_async([&] { return fenlatch_test::occurrences(logs.text(), line) == 3; })) co_return false;
    co_return true;
  });
  ASSERT_TRUE(done.has_value() && *done) << logs.text();
  EXPECT_EQ(evaluate(), governor::OperationalMode::WhileWatching);
  *fake_now += std::chrono::duration_cast<Clock::duration>(9999ms).count();
  EXPECT_EQ(evaluate(), governor::OperationalMode::WhileWatching);
  *fake_now += std::chrono::duration_cast<Clock::duration>(1ms).count();
  EXPECT_EQ(evaluate(), governor::OperationalMode::AcBackground) << "10 s after the last ping";

  // Every other presence subject counts once.
  for (const char* subject : {"system.spectator.console", "telemetry.watch.a.b", "telemetry.presence.x", "presence.a"}) {
    auto heard = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
      auto client = co_await nats.connect();
      co_await fleetwatch::watch_spectator_presence(client, shared);
      auto flushed = co_await client.flush();
      if (!flushed) co_return false;
      (void)client.publish(subject, "{}");
      co_return co_await fenlatch_test::wait_until_async(
          [&] { return fenlatch_test::occurrences(logs.text(), std::string("presence ping on ") + subject) >= 1; });
    });
    EXPECT_TRUE(heard.has_value() && *heard) << subject << "\n" << logs.text();
    EXPECT_EQ(evaluate(), governor::OperationalMode::WhileWatching) << subject;
    *fake_now += std::chrono::duration_cast<Clock::duration>(10s).count();
  }
}

TEST_F(SideTasks, SmartReportsBecomeDiskHistoryAndNodeDiskUpdates) {
  fenlatch_test::CloudServer cloud;
  const std::string nvme = fleetwatch_test::recorded_smartctl("smartctl_7.3_nvme_a.txt");
  std::string second = nvme;
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"S4EWNX0R123456A", "SECONDDISK00001"},
                                 {"Percentage Used:                    3%", "Percentage Used:                    90%"}}) {
    second.replace(second.find(from), from.size(), to);
  }
  const json two = json::array({{{"device", "/dev/nvme0"}, {"raw_smart", nvme}},
                                {{"device", "/dev/nvme1"}, {"raw_smart", second}}});
  const json temperature_only = json::array({{{"device", "/dev/sda"}, {"raw_smart", fleetwatch_test::recorded_smartctl("smartctl_7.3_ata_a.txt")}}});

  std::vector<std::string> records;
  auto done = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto client = co_await nats.connect();
    auto history = co_await start_forwarder(client);
    shared->node_id.set("n1");
    shared->credentials.set({cloud.base_url(), "anon", "tok"});
    (void)client.publish("telemetry.smartctl_diagnostics", temperature_only.dump());
    (void)client.publish("telemetry.smartctl_diagnostics", "not json");
    (void)client.publish("telemetry.smartctl_diagnostics", two.dump());
    for (int i = 0; i < 2; ++i) {
      auto msg = co_await history.next();
      if (!msg) co_return false;
      records.emplace_back(msg->data());
    }
    co_return co_await fenlatch_test::wait_until_async([&] { return cloud.requests_to("/rest/v1/node_disks").size() == 2; });
  });
  ASSERT_TRUE(done.has_value() && *done) << logs.text();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("S4EWNX0R123456A"), std::string::npos) << "array order";
  EXPECT_NE(records[1].find("SECONDDISK00001"), std::string::npos);
  EXPECT_TRUE(records[0].starts_with(std::string("\x0a\x02n1", 4)));

  const auto patches = cloud.requests_to("/rest/v1/node_disks");
  ASSERT_EQ(patches.size(), 2u) << "the temperature-only report sends nothing";
  std::set<std::string> health;
  for (const auto& p : patches) {
    EXPECT_EQ(p.method, "PATCH");
    EXPECT_EQ(p.raw_query, "node_id=eq.n1");
    health.insert(p.json["serial_number"].get<std::string>() + "=" + p.json["health"].get<std::string>());
  }
  EXPECT_EQ(health, (std::set<std::string>{"S4EWNX0R123456A=Optimal", "SECONDDISK00001=Warning"}));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "[SMARTctl Forwarder] \xF0\x9F\x93\xA6 Published physical SMART telemetry history for drive "
                       "'S4EWNX0R123456A' (Read: Some(9336098304000) B, Written: Some(13147597312000) B, Temp: "
                       "Some(38)\xC2\xB0" "C, Wear: Some(97)%)"))
      << logs.text();
}

TEST_F(SideTasks, ReportsBeforeANodeIdIsKnownAreDropped) {
  fenlatch_test::CloudServer cloud;
  shared->credentials.set({cloud.base_url(), "anon", "tok"});
  const json report =
      json::array({{{"device", "/dev/nvme0"}, {"raw_smart", fleetwatch_test::recorded_smartctl("smartctl_7.3_nvme_a.txt")}}});
  auto quiet = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto client = co_await nats.connect();
    auto history = co_await start_forwarder(client);
    (void)client.publish("telemetry.smartctl_diagnostics", report.dump());
    auto first = co_await fenlatch_test::next_within(history, 500ms);
    co_return !first.has_value();
  });
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(*quiet) << "no disk history without a node id";
  EXPECT_TRUE(cloud.requests().empty());
}
