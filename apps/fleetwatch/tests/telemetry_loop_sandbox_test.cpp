// The telemetry loop against a real nats-server, the cloud test server and
// the real databases, with the host, the power state and the clock injected.
#include "telemetry_loop.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/governor.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/recorded_host.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fleetwatch_fixtures.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
using fleetwatch::TelemetryLoop;
using fenlatch_test::set_config;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using fleetwatch_test::LASTING_TOKEN;

namespace {

const fenlatch_core::power::PowerStatus kMains{"AC Power", std::nullopt, true};
const fenlatch_core::power::PowerStatus kBattery{"Battery Power", 55, false};

// Messages seen on a subject. The run ends each tap with END, published on
// the loop's own connection after its last pass: once a tap has seen it,
// every message the loop sent there has been seen too.
constexpr std::string_view END = "#end-of-run";

struct Tap {
  std::mutex mu;
  std::vector<std::string> data;
  bool ended = false;
  std::size_t count() {
    std::lock_guard lock(mu);
    return data.size();
  }
  bool has_ended() {
    std::lock_guard lock(mu);
    return ended;
  }
};

asio::awaitable<void> tap_task(bus::Subscription sub, std::shared_ptr<Tap> tap) {
  for (;;) {
    auto msg = co_await sub.next();
    if (!msg) co_return;
    std::lock_guard lock(tap->mu);
    if (msg->data() == END) {
      tap->ended = true;
    } else {
      tap->data.emplace_back(msg->data());
    }
  }
}

struct FakeTime {
  std::mutex mu;
  Clock::time_point now = Clock::time_point(100'000h);
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  fenlatch_core::power::PowerStatus power = kMains;
  void advance(Clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
};

struct LoopSandbox : ::testing::Test {
  fenlatch_test::NatsServer nats;
  fenlatch_test::CloudServer cloud;
  fenlatch_test::RecordedHost rec;
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_TRUE(nats.start().ok()) << nats.log();
    set_config(db::DbKind::Backup, "supabase_url", cloud.base_url());
    set_config(db::DbKind::Backup, "supabase_anon_key", "anon-key");
    set_config(db::DbKind::Backup, "session_token", LASTING_TOKEN);
    set_config(db::DbKind::Telemetry, "node_id", "n1");
    set_config(db::DbKind::Telemetry, "tenant_id", "t1");
    rec.set_memory_kib(8'000'000, 6'000'000);
    rec.set_cpu(100, 900, 4);
  }

  struct Run {
    std::shared_ptr<Tap> frames = std::make_shared<Tap>();
    std::shared_ptr<Tap> bucket = std::make_shared<Tap>();
    std::shared_ptr<Tap> db_writes = std::make_shared<Tap>();
    std::shared_ptr<Tap> triggers = std::make_shared<Tap>();
    std::vector<std::chrono::milliseconds> periods;
    std::shared_ptr<fleetwatch::SharedState> shared = std::make_shared<fleetwatch::SharedState>();
  };

  // Runs `passes` passes (the clock moves by each pass's period); `between`
  // runs before pass i (1-based) and may change the host or the power state.
  // `until` is awaited (bounded) before the runtime ends, for work the loop
  // started beside itself (the health snapshot pushes).
  Run run(int passes, std::function<void(int)> between = {},
          std::function<void(fleetwatch::SharedState&)> prepare = {}, std::function<bool()> until = {}) {
    Run out;
    auto done = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
      auto client = co_await nats.connect();
      auto ex = co_await asio::this_coro::executor;
      auto js = client.jetstream();
      auto kv = co_await fleetwatch::TelemetryBucket::open(*js, "TELEMETRY");
      if (!kv) co_return false;
      bus::StreamConfig writer("DB_WRITER", {"db.write.backup", "db.write.telemetry"});
      auto stream = co_await js->get_or_create_stream(std::move(writer));
      if (!stream) co_return false;
      const std::pair<const char*, std::shared_ptr<Tap>> taps[] = {{"telemetry.node.n1", out.frames},
                                                                   {"$KV.TELEMETRY.n1", out.bucket},
                                                                   {"db.write.telemetry", out.db_writes},
                                                                   {"trigger.smartctl", out.triggers}};
      for (const auto& [subject, tap] : taps) {
        auto sub = client.subscribe(subject, ex);
        if (!sub) co_return false;
        fenlatch_core::runtime::spawn_task(ex, "tap", tap_task(std::move(*sub), tap));
      }
      auto flushed = co_await client.flush();
      if (!flushed) co_return false;

      if (prepare) prepare(*out.shared);
      fleetwatch::LoopParts parts;
      parts.client = client;
      parts.bucket = *kv;
      parts.shared = out.shared;
      parts.reader = std::make_shared<fenlatch_core::host::HostReader>(rec.paths(), rec.space_reader());
      parts.facts = fleetwatch::StaticFacts{"host-a", "Debian GNU/Linux", "12"};
      auto t = time;
      parts.clock.now = [t] {
        std::lock_guard lock(t->mu);
        return t->now;
      };
      parts.clock.wall_now = [t] {
        std::lock_guard lock(t->mu);
        return t->wall;
      };
      parts.clock.sleep = [t](Clock::duration d) -> asio::awaitable<void> {
        t->advance(d);
        co_return;
      };
      parts.power = [t]() -> asio::awaitable<fenlatch_core::power::PowerStatus> {
        std::lock_guard lock(t->mu);
        co_return t->power;
      };
      parts.started = time->now;
      TelemetryLoop loop(std::move(parts));
      co_await loop.start();
      for (int i = 1; i <= passes; ++i) {
        if (between) between(i);
        const auto period = co_await loop.run_pass();
        out.periods.push_back(period);
        time->advance(period);
      }
      if (until && !co_await fenlatch_test::wait_until_async(until)) co_return false;
      // The runtime ends with this run: nothing the loop started may still
      // be on its way, and every tap must have read what was sent to it.
      if (!co_await fenlatch_test::wait_until_async([&] { return loop.pushes_in_flight() == 0; })) co_return false;
      for (const auto& [subject, tap] : taps) (void)client.publish(subject, END);
      co_return co_await fenlatch_test::wait_until_async([&] {
        return std::all_of(std::begin(taps), std::end(taps), [](const auto& t) { return t.second->has_ended(); });
      });
    }, 240s);
    EXPECT_TRUE(done.has_value() && *done) << "the loop run did not finish";
    return out;
  }

  std::size_t requests(const std::string& method, const std::string& table) {
    std::size_t n = 0;
    for (const auto& r : cloud.requests_to("/rest/v1/" + table)) n += r.method == method;
    return n;
  }
};

}  // namespace

TEST_F(LoopSandbox, OnMainsAFrameEverySecondAndACloudPushEvery420Seconds) {
  constexpr int PASSES = 425;
  auto out = run(
      PASSES + 1,
      [&](int i) {
        if (i == PASSES + 1) {
          std::lock_guard lock(time->mu);
          time->power = kBattery;
        }
      },
      {}, [&] { return requests("POST", "node_health_snapshots") == 3; });
  ASSERT_EQ(out.periods.size(), static_cast<std::size_t>(PASSES + 1));
  for (int i = 0; i < PASSES; ++i) ASSERT_EQ(out.periods[i], 1s) << "pass " << i + 1;
  EXPECT_EQ(out.periods.back(), 15s) << "battery eco after the change";

  EXPECT_EQ(out.frames->count(), PASSES + 1u);
  EXPECT_EQ(out.bucket->count(), PASSES + 1u);
  EXPECT_EQ(out.db_writes->count(), PASSES + 1u);
  // Node row: the first pass, 420 s later, and at once on the mode change.
  EXPECT_EQ(requests("PATCH", "backup_nodes"), 3u);
  EXPECT_EQ(requests("POST", "node_health_snapshots"), 3u);
  // SMART diagnostics: at once, then once a minute (0, 60, ... 420 s).
  EXPECT_EQ(out.triggers->count(), 8u);
  EXPECT_EQ(out.triggers->data.front(), "{}");

  const auto patch = cloud.requests_to("/rest/v1/backup_nodes").front();
  EXPECT_EQ(patch.raw_query, "id=eq.n1");
  EXPECT_EQ(patch.header("Prefer"), "return=minimal");
  EXPECT_EQ(patch.header("Authorization"), std::string("Bearer ") + LASTING_TOKEN);
  EXPECT_EQ(patch.body, R"({"agent_version":"0.1.0","battery_level_pct":null,"display_name":"host-a",)"
                        R"("hostname":"host-a","is_plugged_in":true,"last_seen_at":"2027-01-15T08:00:00.500+00:00",)"
                        R"("power_source_state":"AC Power","status":"online"})");
  const auto post = cloud.requests_to("/rest/v1/node_health_snapshots").front();
  const std::vector<std::string> keys = {"battery_level_pct", "cpu_usage_pct", "disk_read_bytes_sec",
      "disk_total_bytes", "disk_used_bytes", "disk_write_bytes_sec", "is_plugged_in", "net_recv_bytes_sec",
      "net_sent_bytes_sec", "node_id", "power_source_state", "ram_total_bytes", "ram_used_bytes", "temperature_c",
      "uptime_seconds"};
  std::vector<std::string> got;
  for (auto it = post.json.begin(); it != post.json.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_TRUE(post.body.starts_with(R"({"battery_level_pct":null,"cpu_usage_pct":)")) << post.body;
  EXPECT_EQ(post.json["ram_used_bytes"], 2'000'000ull * 1024);

  // The database writer was handed the record's own JSON text.
  auto command = db::DbWriteCommand::decode(out.db_writes->data.front());
  ASSERT_TRUE(command.ok()) << command.error().message;
  EXPECT_EQ(command->key, "latest_telemetry");
  EXPECT_TRUE(command->value.starts_with(R"({"node_id":"n1","tenant_id":"t1","hostname":"host-a",)")) << command->value;
  // Settings were fetched on passes with counter 0, 10, 20, ...
  EXPECT_EQ(requests("GET", "realtime_transport_settings"), 43u);
}

TEST_F(LoopSandbox, OnBatteryTheDatabaseHearsOnceAMinuteAndRatesStayZero) {
  time->power = kBattery;
  std::uint64_t traffic = 0;
  auto out = run(9, [&](int) {
    traffic += 50'000'000;
    rec.set_network({{"eth0", {traffic, traffic}}});
  });
  for (const auto& p : out.periods) EXPECT_EQ(p, 15s);
  EXPECT_EQ(out.frames->count(), 9u);
  EXPECT_EQ(out.bucket->count(), 9u);
  // The mode change on pass 1, then 60 s later on passes 5 and 9.
  EXPECT_EQ(out.db_writes->count(), 3u);
  for (const auto& w : out.db_writes->data) {
    EXPECT_NE(w.find("\"net_recv_bytes_sec\":0,"), std::string::npos) << "15 s apart: filters reset every pass";
  }
}

TEST_F(LoopSandbox, InAnEmergencyEveryHalfSecondGoesEverywhereAndIntoTheFlightRecord) {
  rec.add_sensor(0, "coretemp", 1, std::string("Package id 0"), 95.0);
  fenlatch_test::TempDir dir;
  const auto record_path = dir / "outbox" / "emergency_flight_recorder.jsonl";
  auto out = run(
      3, {}, [&](fleetwatch::SharedState& shared) { shared.governor.with([&](auto& g) { g.flight_record_path = record_path; }); },
      [&] { return requests("POST", "node_health_snapshots") == 3; });
  for (const auto& p : out.periods) EXPECT_EQ(p, 500ms);
  EXPECT_EQ(out.db_writes->count(), 3u);
  EXPECT_EQ(requests("PATCH", "backup_nodes"), 3u);
  EXPECT_EQ(requests("POST", "node_health_snapshots"), 3u);
  const std::string lines = fenlatch_test::read_file(record_path);
  ASSERT_EQ(fenlatch_test::occurrences(lines, "\n"), 3u) << lines;
  const json first = json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(first["mode"], "EMERGENCY_FORENSICS");
  EXPECT_EQ(first["temperature_c"], 95.0);
  EXPECT_EQ(first["ram_usage_pct"], 25.0);
  EXPECT_EQ(first["timestamp"], "2027-01-15T08:00:00.500+00:00");
  EXPECT_EQ(first["telemetry"]["node_id"], "n1");
  EXPECT_TRUE(lines.starts_with(R"({"battery_level_pct":null,"cpu_usage_pct":)")) << "keys sorted";
}

TEST_F(LoopSandbox, SettingsComeEveryTenthPassAndAFailedFetchChangesNothing) {
  cloud.set_table("realtime_transport_settings",
                  json::array({{{"id", 1}, {"nats_telemetry_sec", 2}, {"agent_use_nats_jetstream", false}}}));
  cloud.add_fault({"GET", "/rest/v1/realtime_transport_settings", 401, R"({"message":"JWT expired"})", 0ms, 1});
  auto out = run(22, [&](int i) {
    if (i == 12) {
      cloud.set_table("realtime_transport_settings",
                      json::array({{{"id", 1}, {"agent_use_nats_jetstream", true}}}));
    }
  });
  EXPECT_EQ(requests("GET", "realtime_transport_settings"), 3u) << "passes 1, 11 and 21";
  const auto get = cloud.requests_to("/rest/v1/realtime_transport_settings").front();
  EXPECT_EQ(get.raw_query, "id=eq.1&select=*");
  EXPECT_EQ(get.header("apikey"), "anon-key");
  // Pass 1 was refused: 1 s and frames on the subject until pass 11 read the
  // row, then 2 s and none; pass 21 turned the subject back on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out.periods[i], 1s) << "pass " << i + 1;
  for (int i = 10; i < 22; ++i) EXPECT_EQ(out.periods[i], 2s) << "pass " << i + 1;
  EXPECT_EQ(out.frames->count(), 12u);
  EXPECT_EQ(out.bucket->count(), 22u);
}

TEST_F(LoopSandbox, ABackendThatIsDownLeavesBothWritesInTheOutbox) {
  cloud.stop();
  auto outbox_rows = [] {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return std::int64_t{-1};
    auto st = conn->prepare("SELECT count(*) FROM offline_mutation_queue");
    if (!st || !st->step().ok()) return std::int64_t{-1};
    return st->column_int64(0);
  };
  auto out = run(2, {}, {}, [&] { return outbox_rows() == 2; });
  EXPECT_EQ(outbox_rows(), 2);
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(conn.ok());
  auto st = conn->prepare("SELECT method, table_name, ifnull(filter_query, '-') FROM offline_mutation_queue ORDER BY table_name");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> rows;
  while (true) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    rows.push_back(st->column_bytes(0) + " " + st->column_bytes(1) + " " + st->column_bytes(2));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"PATCH backup_nodes id=eq.n1", "POST node_health_snapshots -"}));
  EXPECT_EQ(out.frames->count(), 2u);
}

TEST_F(LoopSandbox, WithoutAUsableNodeIdNothingIsSent) {
  for (const char* id : {"", "n.1", "n 1", "n>"}) {
    SCOPED_TRACE(id);
    set_config(db::DbKind::Telemetry, "node_id", id);
    set_config(db::DbKind::Backup, "node_id", "");
    fenlatch_test::LogCapture logs;
    auto out = run(3);
    for (const auto& p : out.periods) EXPECT_EQ(p, 1s);
    EXPECT_EQ(out.frames->count() + out.bucket->count() + out.db_writes->count() + out.triggers->count(), 0u);
    EXPECT_EQ(requests("PATCH", "backup_nodes") + requests("POST", "node_health_snapshots"), 0u);
    EXPECT_EQ(out.shared->node_id.get(), "");
    const std::size_t warnings = fenlatch_test::occurrences(logs.text(), "cannot name a bus subject");
    EXPECT_EQ(warnings, std::string(id).empty() ? 0u : 1u) << "one warning, not one per pass";
  }
}

TEST_F(LoopSandbox, NodeIdOnlyInTheBackupDatabaseIsCopiedAndUsed) {
  set_config(db::DbKind::Telemetry, "node_id", "");
  set_config(db::DbKind::Backup, "node_id", "n1");
  auto out = run(1);
  EXPECT_EQ(out.frames->count(), 1u);
  EXPECT_EQ(fenlatch_test::config(db::DbKind::Telemetry, "node_id"), "n1");
  EXPECT_EQ(out.shared->node_id.get(), "n1");
  EXPECT_EQ(out.shared->credentials.get().access_token, LASTING_TOKEN);
}

TEST_F(LoopSandbox, MissingCredentialsSkipEveryDuePushWithAnErrorLine) {
  set_config(db::DbKind::Backup, "session_token", "");
  fenlatch_test::LogCapture logs;
  auto out = run(3);
  EXPECT_EQ(fenlatch_test::occurrences(logs.text(),
                                       "[Telemetry Cloud Push Skip] URL empty=false, Key empty=false, Token empty=true"),
            3u);
  EXPECT_TRUE(cloud.requests().empty());
}
