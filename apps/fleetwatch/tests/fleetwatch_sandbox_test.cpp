// The real fleetwatch program against a real nats-server, the cloud test
// server and the databases at their fixed paths, observed from outside.
#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fleetwatch_fixtures.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace proc = fenlatch_core::process;
using json = nlohmann::json;
using namespace std::chrono_literals;

using fleetwatch_test::LASTING_TOKEN;

namespace {

using fenlatch_test::next_within;
using fenlatch_test::config;
using fenlatch_test::set_config;

struct Fleetwatch : ::testing::Test {
  fenlatch_test::NatsServer nats;
  fenlatch_test::CloudServer cloud;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_TRUE(nats.start().ok()) << nats.log();
  }

  std::unique_ptr<fenlatch_test::ProgramRun> start() {
    proc::SpawnOptions o;
    o.argv = {fenlatch_test::program_path("fleetwatch").string(), "--service"};
    o.env_overrides = {{"NATS_URL", nats.url()}, {"NATS_AUTH_TOKEN", nats.token()}, {"NO_COLOR", "1"}};
    auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
    EXPECT_TRUE(run->ok()) << run->error();
    return run;
  }
};

}  // namespace

TEST_F(Fleetwatch, OutputsReachTheBusTheBucketTheDatabaseAndTheCloud) {
  set_config(db::DbKind::Backup, "supabase_url", cloud.base_url());
  set_config(db::DbKind::Backup, "supabase_anon_key", "anon");
  set_config(db::DbKind::Backup, "session_token", LASTING_TOKEN);
  set_config(db::DbKind::Telemetry, "node_id", "node-e2e");
  set_config(db::DbKind::Telemetry, "tenant_id", "tenant-e2e");
  set_config(db::DbKind::Telemetry, "device_pet_name", "Studio Mac");
  cloud.set_table("backup_nodes", json::array({{{"id", "node-e2e"}, {"status", "offline"}}}));
  cloud.set_table("node_health_snapshots", json::array());
  cloud.set_table("node_disks", json::array({{{"node_id", "node-e2e"}, {"serial_number", "old"}}}));

  struct Seen {
    std::optional<std::string> frame, bucket, trigger, heartbeat, history;
  };
  auto prog = start();
  auto seen = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<Seen> {
    Seen s;
    auto client = co_await nats.connect();
    auto ex = co_await asio::this_coro::executor;
    auto frames = client.subscribe("telemetry.node.node-e2e", ex);
    auto bucket = client.subscribe("$KV.TELEMETRY.node-e2e", ex);
    auto triggers = client.subscribe("trigger.smartctl", ex);
    auto heartbeats = client.subscribe("heartbeat.telemetry_service", ex);
    auto history = client.subscribe("telemetry.node.disk_history", ex);
    if (!frames || !bucket || !triggers || !heartbeats || !history) co_return s;
    auto flushed = co_await client.flush();
    if (!flushed) co_return s;
    s.frame = co_await next_within(*frames, 30s);
    s.bucket = co_await next_within(*bucket, 10s);
    s.trigger = co_await next_within(*triggers, 60s);
    s.heartbeat = co_await next_within(*heartbeats, 10s);
    // A report as the elevated helper publishes it.
    const json report = json::array({{{"device", "/dev/nvme0"}, {"raw_smart", fleetwatch_test::recorded_smartctl("smartctl_7.3_nvme_a.txt")}}});
    (void)client.publish("telemetry.smartctl_diagnostics", report.dump());
    s.history = co_await next_within(*history, 10s);
    // A viewer appears.
    (void)client.publish("presence.telemetry.node-e2e", "");
    co_return s;
  }, 120s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->frame.has_value()) << prog->output();
  EXPECT_TRUE(seen->frame && seen->frame->starts_with(std::string("\x0a\x08node-e2e\x10\x01", 12)));
  EXPECT_TRUE(seen->bucket && seen->bucket->starts_with(std::string("\x0a\x08node-e2e\x10\x01", 12)));
  EXPECT_EQ(seen->trigger, "{}");
  EXPECT_TRUE(seen->heartbeat && seen->heartbeat->starts_with(R"({"status":"alive","uptime_seconds":)"));
  EXPECT_TRUE(seen->history && seen->history->find("S4EWNX0R123456A") != std::string::npos);

  // No database writer runs, so the record goes into the database directly.
  EXPECT_TRUE(fenlatch_test::wait_until([] {
    auto v = config(db::DbKind::Telemetry, "latest_telemetry");
    return v && v->starts_with(R"({"node_id":"node-e2e","tenant_id":"tenant-e2e",)");
  }));
  const json latest = json::parse(*config(db::DbKind::Telemetry, "latest_telemetry"));
  EXPECT_EQ(latest["display_name"], "Studio Mac");
  EXPECT_EQ(latest["status"], "running");
  EXPECT_GT(latest["cpu_cores"].get<int>(), 0);
  EXPECT_GT(latest["ram_total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(latest["micro_engine_runtimes"].contains("telemetry_service"));

  EXPECT_TRUE(fenlatch_test::wait_until([&] {
    return !cloud.requests_to("/rest/v1/backup_nodes").empty() &&
           !cloud.requests_to("/rest/v1/node_health_snapshots").empty() &&
           !cloud.requests_to("/rest/v1/node_disks").empty();
  })) << prog->output();
  EXPECT_EQ(cloud.requests_to("/rest/v1/backup_nodes").front().raw_query, "id=eq.node-e2e");
  EXPECT_EQ(cloud.requests_to("/rest/v1/node_disks").front().raw_query, "node_id=eq.node-e2e");
  EXPECT_FALSE(cloud.requests_to("/rest/v1/realtime_transport_settings").empty());

  // Which mode the ping leads to depends on how busy this machine is (a
  // processor at 95 % means an emergency whoever watches); the ping is heard.
  EXPECT_TRUE(prog->wait_for_text("[Spectator Presence] Received live presence ping on presence.telemetry.node-e2e"))
      << prog->output();
  EXPECT_EQ(cloud.table("backup_nodes")[0]["status"], "online");
  EXPECT_EQ(cloud.table("node_disks")[0]["serial_number"], "S4EWNX0R123456A");
  EXPECT_TRUE(cloud.table("node_health_snapshots").size() >= 1);
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    auto st = conn->prepare("SELECT count(*) FROM offline_mutation_queue");
    ASSERT_TRUE(st.ok() && st->step().ok());
    EXPECT_EQ(st->column_int64(0), 0) << "every cloud write was taken";
  }

  prog->signal(SIGTERM);
  const auto status = prog->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << prog->output();
  const std::string out = prog->output();
  for (const char* line : {"=== fenLatch Local Telemetry Service Started ===",
                           "[NATS Bus] Micro-daemon 'Telemetry Service' successfully connected to NATS at",
                           "KV creation note: ",
                           "Starting autonomous telemetry loop with dynamic 4-mode governor...",
                           "[Shutdown Handler] Received OS SIGTERM signal. Exiting Telemetry Service cleanly..."}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find(LASTING_TOKEN), std::string::npos) << "the token is never logged";
}

TEST_F(Fleetwatch, WithoutANodeIdItWaitsAndSendsNothingThenStopsOnABusRequest) {
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Starting autonomous telemetry loop")) << prog->output();
  auto quiet = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto client = co_await nats.connect();
    auto ex = co_await asio::this_coro::executor;
    auto anything = client.subscribe("telemetry.>", ex);
    auto triggers = client.subscribe("trigger.>", ex);
    auto heartbeat = client.subscribe("heartbeat.telemetry_service", ex);
    if (!anything || !triggers || !heartbeat) co_return false;
    // Two heartbeats apart (5 s) the loop has run several passes.
    if (!co_await next_within(*heartbeat, 10s)) co_return false;
    if (!co_await next_within(*heartbeat, 10s)) co_return false;
    auto t = co_await next_within(*anything, 10ms);
    auto g = co_await next_within(*triggers, 10ms);
    if (t || g) co_return false;
    (void)client.publish("system.shutdown_request", "anything");
    auto flushed = co_await client.flush();
    co_return flushed.ok();
  }, 60s);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(*quiet) << prog->output();
  const auto status = prog->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << prog->output();
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(prog->wait_for_text("Received NATS system shutdown request. Exiting Telemetry Service cleanly"));
  EXPECT_FALSE(config(db::DbKind::Telemetry, "latest_telemetry").has_value());
}

// The bucket that holds each node's latest record goes away under the
// running agent: the bus server comes back without its store, or a token
// holder removes the bucket. The agent makes the bucket again on the pass
// that meets it missing and stores that pass's record in it; its put error
// does not come back pass after pass.
struct BucketLoss {
  const char* name;
  bool server_store_lost;
};

const BucketLoss BUCKET_LOSSES[] = {
    {"the server comes back without its store", true},
    {"a token holder removes the bucket", false},
};

void PrintTo(const BucketLoss& c, std::ostream* os) { *os << c.name; }

class FleetwatchBucketLoss : public Fleetwatch, public ::testing::WithParamInterface<BucketLoss> {};

TEST_P(FleetwatchBucketLoss, TheBucketIsBackWithThisPassRecordWithinFiveSeconds) {
  const BucketLoss& c = GetParam();
  constexpr const char* NODE = "node-kv";
  constexpr const char* BUCKET_STREAM = "KV_TELEMETRY";
  const std::string frames = std::string("telemetry.node.") + NODE;
  const std::string put_failed = "Failed to put telemetry to NATS KV";
  set_config(db::DbKind::Telemetry, "node_id", NODE);
  auto prog = start();
  std::optional<fenlatch_test::BusPeer> peer;
  peer.emplace(nats);
  // The bucket's stream keeps one record per node; its last sequence counts
  // the records put.
  const auto records = [&]() -> std::uint64_t {
    auto info = peer->stream_info(BUCKET_STREAM);
    return info.ok() ? info->last_sequence : 0;
  };
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return records() > 0; }, 30s, 20ms)) << prog->output();

  if (c.server_store_lost) {
    peer.reset();
    ASSERT_TRUE(nats.replace(fenlatch_test::ServerLoss::StoreLost).ok()) << nats.log();
    peer.emplace(nats, std::vector<std::string>{frames});
  } else {
    peer.emplace(nats, std::vector<std::string>{frames});
    auto removed = peer->call([](bus::Client& client) -> asio::awaitable<fenlatch_core::Status> {
      auto js = client.jetstream();
      if (!js) co_return js.error();
      co_return co_await js->delete_stream("KV_TELEMETRY");
    });
    ASSERT_TRUE(removed.ok()) << removed.error().message;
  }
  ASSERT_FALSE(peer->stream_info(BUCKET_STREAM).ok()) << "the bucket outlived its loss";
  // A frame goes out in the same pass right after the put: once one has
  // come, a pass has met the bucket missing.
  ASSERT_TRUE(peer->wait_for_count(frames, 1, 30s)) << prog->output();
  const auto passed = std::chrono::steady_clock::now();
  const bool back = fenlatch_test::wait_until([&] { return records() > 0; }, 5s, 20ms);
  RecordProperty("back_after_pass_ms", static_cast<int>(fenlatch_test::ms_since(passed).count()));
  ASSERT_TRUE(back) << prog->output();
  EXPECT_TRUE(prog->wait_for_text("Key-value bucket TELEMETRY made again.", 5s)) << prog->output();

  // Three passes later the put has not failed again, and each pass's record
  // has landed.
  const std::uint64_t put_when_back = records();
  const std::size_t failures = fenlatch_test::occurrences(prog->output(), put_failed);
  const std::size_t seen = peer->received(frames).size();
  ASSERT_TRUE(peer->wait_for_count(frames, seen + 3, 30s)) << prog->output();
  EXPECT_EQ(fenlatch_test::occurrences(prog->output(), put_failed), failures) << prog->output();
  EXPECT_LE(failures, 1u) << prog->output();
  EXPECT_GT(records(), put_when_back);

  prog->signal(SIGTERM);
  EXPECT_TRUE(prog->wait_exit(10s).has_value());
}

INSTANTIATE_TEST_SUITE_P(, FleetwatchBucketLoss, ::testing::ValuesIn(BUCKET_LOSSES),
                         [](const ::testing::TestParamInfo<BucketLoss>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });
