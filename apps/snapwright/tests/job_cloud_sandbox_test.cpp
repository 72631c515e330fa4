// A job's records against its real peers: the cloud test server for the
// job-run report and the snapshot rows, the Backup database for the outbox
// and the progress row, a nats-server for the progress events and their
// throttled cloud copy.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "backup/job_record.hpp"
#include "backup/progress_recorder.hpp"
#include "backup/snapshot_record.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_parser/progress_publisher.hpp"

namespace db = fenlatch_core::db;
namespace http = fenlatch_core::http;
using namespace snapwright::backup;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct OutboxRow {
  std::string method, table, filter, payload;
};

std::vector<OutboxRow> outbox() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  EXPECT_TRUE(conn.ok());
  std::vector<OutboxRow> rows;
  if (!conn) return rows;
  auto st = conn->prepare("SELECT method, table_name, COALESCE(filter_query, ''), payload FROM offline_mutation_queue");
  while (st && st->step().value_or(false)) {
    rows.push_back({st->column_bytes(0), st->column_bytes(1), st->column_bytes(2), st->column_bytes(3)});
  }
  return rows;
}

void set_config(const std::string& key, const std::string& value) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(db::set_config_val(*conn, key, value).ok());
}

snapwright::config::CloudVaultContext sample_cloud() {
  snapwright::config::CloudVaultContext c;
  c.tenant_id = "t-1";
  c.bucket_id = "b-1";
  c.job_id = "job-main";
  c.run_id = "run-cloud-1";
  c.node_id = "node-7";
  return c;
}

struct JobCloud : ::testing::Test {
  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    auto c = http::HttpClient::create();
    ASSERT_TRUE(c.ok());
    client = *c;
  }
  fenlatch_test::CloudServer cloud;
  http::SharedHttpClient client;
};

}  // namespace

TEST_F(JobCloud, TheRunReportReachesItsRowOrWaitsInTheOutbox) {
  cloud.set_table("backup_job_runs", json::parse(R"([{"id":"run-1","status":"running"},{"id":"run-2","status":"running"}])"));
  JobLog log;
  push_log_line(log, "Backing up /data");
  JobRunReport done{"completed", std::nullopt, 1000, 200, snapwright::config::now_unix_seconds()};
  fenlatch_test::run_async(finish_job_run(done, client, cloud.base_url(), "anon", "tok", "run-1", log));
  const json rows = cloud.table("backup_job_runs");
  EXPECT_EQ(rows[0]["status"], "completed");
  EXPECT_EQ(rows[0]["bytes_processed"], 1000);
  EXPECT_EQ(rows[0]["bytes_added"], 200);
  EXPECT_EQ(rows[0]["raw_log_url"], R"(["Backing up /data"])");
  EXPECT_EQ(rows[1]["status"], "running");
  auto reqs = cloud.requests_to("/rest/v1/backup_job_runs");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].raw_query, "id=eq.run-1");
  EXPECT_TRUE(outbox().empty());

  // The cloud answers 500: one attempt, one outbox row with the same body.
  cloud.add_fault({"PATCH", "/rest/v1/backup_job_runs", 500, "{}"});
  fenlatch_test::LogCapture captured;
  JobRunReport failed{"failed", "Repository locked", std::nullopt, std::nullopt, 0};
  fenlatch_test::run_async(finish_job_run(failed, client, cloud.base_url(), "anon", "tok", "run-2", log));
  EXPECT_EQ(cloud.requests_to("/rest/v1/backup_job_runs").size(), 2u);
  auto queued = outbox();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].method, "PATCH");
  EXPECT_EQ(queued[0].table, "backup_job_runs");
  EXPECT_EQ(queued[0].filter, "id=eq.run-2");
  const json payload = json::parse(queued[0].payload);
  EXPECT_EQ(payload["status"], "failed");
  EXPECT_EQ(payload["error_message"], "Repository locked");
  EXPECT_FALSE(payload.contains("duration_seconds"));
  EXPECT_TRUE(captured.has(spdlog::level::warn, "[Resilient API] PATCH to 'backup_job_runs'"));
}

TEST_F(JobCloud, SnapshotsOfACloudJobAreRegisteredOrQueued) {
  std::optional<snapwright::config::CloudVaultContext> with_cloud = sample_cloud();
  std::optional<snapwright::config::CloudVaultContext> without_cloud;
  std::optional<fenlatch_core::bus::Client> no_bus;
  ProgressState state;
  fenlatch_test::ScopedEnv user("USERNAME", "ann");
  ProgressContext ctx{client, cloud.base_url(), "anon", "tok", with_cloud, no_bus, "job-default", nullptr, false, state};
  ProgressContext local{client, cloud.base_url(), "anon", "tok", without_cloud, no_bus, "job-default", nullptr, false,
                        state};
  cloud.set_table("backup_snapshots", json::array());
  fenlatch_test::LogCapture captured;
  fenlatch_test::run_async(ingest_snapshot_record(local, "s0", "/vault", "laptop", "/data", 5));
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(captured.has(spdlog::level::info, "Registering snapshot"));

  fenlatch_test::run_async(ingest_snapshot_record(ctx, "s1", "s3:https://h/b", "laptop", "/Data", 1234));
  auto posted = cloud.table("backup_snapshots");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["native_id"], "s1");
  EXPECT_EQ(posted[0]["run_id"], "run-cloud-1");
  EXPECT_EQ(posted[0]["tags"], json::array({"job-main"}));
  EXPECT_EQ(posted[0]["username"], "ann");
  EXPECT_EQ(posted[0]["original_size_bytes"], 1234);
  EXPECT_TRUE(captured.has(spdlog::level::info, "[Daemon Snapshot Ingestion] Registering snapshot native_id=s1 to Supabase..."));

  cloud.stop();
  fenlatch_test::run_async(ingest_snapshot_record(ctx, "s2", "s3:https://h/b", "laptop", "/Data", 0));
  auto queued = outbox();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].method, "POST");
  EXPECT_EQ(queued[0].table, "backup_snapshots");
  EXPECT_EQ(json::parse(queued[0].payload)["native_id"], "s2");
}

namespace {

struct Captured {
  std::vector<restic_parser::DaemonProgressEvent> local;
  std::vector<std::pair<std::string, restic_parser::DaemonProgressEvent>> copies;
};

struct RowValues {
  double percent = -1;
  std::int64_t bytes_done = -1;
  std::optional<std::string> current_file;
  std::optional<std::int64_t> speed;
};

RowValues progress_row() {
  RowValues r;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  auto st = conn->prepare("SELECT percent_done, bytes_done, current_file, speed_bps, updated_at FROM job_progress");
  if (st && st->step().value_or(false)) {
    r.percent = st->column_double(0);
    r.bytes_done = st->column_int64(1);
    if (st->column_type(2) != SQLITE_NULL) r.current_file = st->column_bytes(2);
    if (st->column_type(3) != SQLITE_NULL) r.speed = st->column_int64(3);
    EXPECT_EQ(st->column_bytes(4).size(), 20u);
  }
  return r;
}

restic_parser::DaemonProgressEvent step(double percent, std::uint64_t bytes) {
  restic_parser::DaemonProgressEvent e;
  e.run_id = "run-job-default";
  e.job_id = "job-default";
  e.node_id = "local-node";
  e.event_kind = restic_parser::EVENT_KIND_BACKUP_PROGRESS;
  e.bytes_done = bytes;
  e.percent_done = percent;
  e.current_file = "/data/f" + std::to_string(bytes);
  e.upload_speed_bps = 800;
  e.timestamp = "1s";
  return e;
}

struct Progress : ::testing::Test {
  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_TRUE(server.start().ok()) << server.log();
  }
  fenlatch_test::NatsServer server;
};

// Records the steps at the given clock offsets and collects what a real
// subscriber saw on the local subject and on the cloud subjects.
Captured record_steps(fenlatch_test::NatsServer& server, std::optional<snapwright::config::CloudVaultContext> cloud,
                      bool mirror_active, bool share_client,
                      const std::vector<std::pair<std::chrono::milliseconds, restic_parser::DaemonProgressEvent>>& steps,
                      bool is_mirror_phase = false, std::optional<std::string> failure = std::nullopt) {
  auto out = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<Captured> {
    Captured got;
    auto ex = co_await asio::this_coro::executor;
    fenlatch_core::bus::Client client = co_await server.connect();
    auto local_sub = client.subscribe(restic_parser::PROGRESS_EVENTS_SUBJECT, ex);
    auto cloud_sub = client.subscribe("telemetry.backup.>", ex);
    EXPECT_TRUE(local_sub.ok() && cloud_sub.ok());
    std::optional<fenlatch_core::bus::Client> job_bus(client);
    auto slot = fenlatch_core::jobs::make_active_job_slot();
    fenlatch_core::jobs::SharedBusClientHandle holder;
    {
      auto locked = co_await slot->lock();
      holder = locked->shared_bus;
    }
    if (share_client) co_await holder->set(job_bus);
    const auto t0 = std::chrono::steady_clock::now();
    auto offset = std::chrono::milliseconds(0);
    ProgressState state([&] { return t0 + offset; });
    ProgressContext ctx{nullptr, "", "", "", cloud, job_bus, "job-default", holder, mirror_active, state};
    for (const auto& [at, ev] : steps) {
      offset = at;
      co_await record_job_progress(ev, ctx, is_mirror_phase);
    }
    if (failure) {
      RunCounters counters{3, 300, 12.5, 1};
      co_await report_engine_spawn_failure(*failure, ctx, counters, is_mirror_phase);
    }
    EXPECT_TRUE(client.publish(restic_parser::PROGRESS_EVENTS_SUBJECT, "end").ok());
    EXPECT_TRUE(client.publish("telemetry.backup.end", "end").ok());
    for (auto* sub : {&*local_sub, &*cloud_sub}) {
      while (true) {
        auto msg = co_await (sub->next() || fenlatch_core::runtime::sleep_for(10s));
        if (msg.index() != 0 || !std::get<0>(msg)) {
          ADD_FAILURE() << "end mark missing";
          break;
        }
        const auto& m = *std::get<0>(msg);
        if (m.data() == "end") break;
        auto ev = restic_parser::decode_progress_event(m.data());
        EXPECT_TRUE(ev.ok());
        if (sub == &*local_sub) {
          got.local.push_back(*ev);
        } else {
          got.copies.emplace_back(std::string(m.subject()), *ev);
        }
      }
    }
    co_return got;
  });
  EXPECT_TRUE(out.has_value());
  return out.value_or(Captured{});
}

}  // namespace

TEST_F(Progress, EveryStepReplacesTheRowAndIsPublishedTheCloudCopyAtMostEveryTwoSeconds) {
  set_config("node_id", "node-7");
  testing::internal::CaptureStdout();
  Captured got = record_steps(server, sample_cloud(), false, true,
                              {{0ms, step(10.0, 100)}, {1500ms, step(20.0, 200)}, {2000ms, step(30.0, 300)},
                               {3999ms, step(40.0, 400)}, {4000ms, step(50.0, 500)}});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(got.local.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got.local[i].event_kind, 1);
    EXPECT_EQ(got.local[i].percent_done, 10.0 * static_cast<double>(i + 1));
  }
  ASSERT_EQ(got.copies.size(), 3u);
  const std::uint64_t expected_bytes[] = {100, 300, 500};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.copies[i].first, "telemetry.backup.node-7");
    const auto& c = got.copies[i].second;
    EXPECT_EQ(c.bytes_done, expected_bytes[i]);
    EXPECT_EQ(c.event_kind, 3);
    EXPECT_EQ(c.run_id, "run-cloud-1");
    EXPECT_EQ(c.node_id, "node-7");
    EXPECT_EQ(c.job_id, "job-default");
  }
  const RowValues row = progress_row();
  EXPECT_EQ(row.percent, 50.0);
  EXPECT_EQ(row.bytes_done, 500);
  EXPECT_EQ(row.current_file, "/data/f500");
  EXPECT_EQ(row.speed, 800);
  EXPECT_EQ(fenlatch_test::occurrences(out, "[Daemon DB] Successfully saved job_progress: "), 5u) << out;
  EXPECT_NE(out.find("[Daemon DB] Successfully saved job_progress: percent=50.0% bytes=500\n"), std::string::npos);
}

TEST_F(Progress, NoCloudCopyWithoutContextSharedClientOrUsableNodeId) {
  struct Case {
    const char* name;
    bool cloud;
    bool shared;
    const char* node_id;
    bool warned;
  } cases[] = {
      {"a job without a cloud context", false, true, "node-7", false},
      {"no shared bus client yet", true, false, "node-7", false},
      {"a node id that would change the subject", true, true, "node.7.>", true},
      {"no node id configured", true, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_config("node_id", c.node_id);
    fenlatch_test::LogCapture log;
    auto cloud = c.cloud ? std::optional(sample_cloud()) : std::nullopt;
    Captured got = record_steps(server, cloud, false, c.shared, {{0ms, step(1.0, 1)}, {2500ms, step(2.0, 2)}});
    EXPECT_EQ(got.local.size(), 2u);
    EXPECT_TRUE(got.copies.empty());
    EXPECT_EQ(log.count(spdlog::level::warn), c.warned ? 1u : 0u) << log.text();
  }
}

TEST_F(Progress, TwoPhaseJobsAreScaledAndAFailureReplacesTheRow) {
  set_config("node_id", "node-7");
  restic_parser::DaemonProgressEvent absent_file = step(42.0, 7);
  absent_file.current_file.reset();
  Captured mirror = record_steps(server, std::nullopt, true, true, {{0ms, absent_file}}, true);
  ASSERT_EQ(mirror.local.size(), 1u);
  EXPECT_EQ(mirror.local[0].percent_done, 71.0);
  EXPECT_EQ(mirror.local[0].current_file, "[Local Mirror] Synchronizing...");
  EXPECT_EQ(progress_row().percent, 71.0);

  Captured failed = record_steps(server, std::nullopt, true, true, {{0ms, step(42.0, 7)}}, false, "disk full");
  ASSERT_EQ(failed.local.size(), 2u);
  EXPECT_EQ(failed.local[0].percent_done, 21.0);
  EXPECT_EQ(failed.local[0].current_file, "[Cloud S3] /data/f7");
  const auto& f = failed.local[1];
  EXPECT_EQ(f.event_kind, 3);
  EXPECT_EQ(f.run_id, "run-job-default");
  EXPECT_FALSE(f.percent_done.has_value());
  EXPECT_EQ(f.files_done, 3u);
  EXPECT_EQ(f.bytes_done, 300u);
  EXPECT_EQ(f.active_folder_index, 1);
  EXPECT_EQ(f.folder_percent_done, 12.5);
  EXPECT_EQ(f.current_file, "[Cloud S3] Error: disk full");
  EXPECT_EQ(f.log_line, "[Error] Backup engine spawn failed: disk full");
  const RowValues row = progress_row();
  EXPECT_EQ(row.percent, 0.0);
  EXPECT_EQ(row.current_file, "[Cloud S3] Error: disk full");
  EXPECT_FALSE(row.speed.has_value());
}
