// Resilient cloud writes against the cloud test server, with the outbox in
// the real Backup database (fixed path, hence the sandbox).
#include "fenlatch_core/supabase_queue.hpp"

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"

namespace http = fenlatch_core::http;
namespace sb = fenlatch_core::supabase;
namespace sq = fenlatch_core::supabase_queue;
namespace db = fenlatch_core::db;
using nlohmann::json;
using fenlatch_test::run_async;

namespace {

struct OutboxRow {
  std::string method;
  std::string table_name;
  std::optional<std::string> filter_query;
  std::string payload;
  std::int64_t retry_count;
  bool has_created_at;
};

std::vector<OutboxRow> outbox() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return {};
  auto st = conn->prepare(
      "SELECT method, table_name, filter_query, payload, retry_count, created_at IS NOT NULL "
      "FROM offline_mutation_queue ORDER BY id");
  EXPECT_TRUE(st.ok());
  std::vector<OutboxRow> rows;
  while (st->step().value_or(false)) {
    rows.push_back({st->column_bytes(0), st->column_bytes(1),
                    st->column_type(2) == SQLITE_NULL ? std::nullopt : std::optional(st->column_bytes(2)),
                    st->column_bytes(3), st->column_int64(4), st->column_int64(5) == 1});
  }
  return rows;
}

using fenlatch_test::LogCapture;

struct ResilientWrites : ::testing::Test {
  fenlatch_test::CloudServer cloud;
  http::SharedHttpClient client;
  const json body = json::parse(R"({"status":"completed","bytes":12,"a_first":"x"})");
  const std::string compact = R"({"a_first":"x","bytes":12,"status":"completed"})";
  std::string base_url;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    auto c = http::HttpClient::create();
    ASSERT_TRUE(c.ok());
    client = *c;
    base_url = cloud.base_url() + "/";
    cloud.set_table("backup_job_runs", json::parse(R"([{"id":"r&1","status":"running"},{"id":"r","status":"running"}])"));
  }
  fenlatch_core::Status patch(const std::string& filter) {
    return run_async(sq::resilient_api_patch(client, base_url, "anon", "tok", "backup_job_runs", filter, body));
  }
  fenlatch_core::Status insert() {
    return run_async(sq::resilient_api_insert(client, base_url, "anon", "tok", "backup_job_runs", body));
  }
};

}  // namespace

TEST_F(ResilientWrites, SuccessfulPatchAndInsertLeaveTheOutboxEmpty) {
  const std::string filter = sb::eq_filter("id", "r&1");
  ASSERT_TRUE(patch(filter).ok());
  ASSERT_TRUE(insert().ok());
  EXPECT_TRUE(outbox().empty());

  const auto rows = cloud.table("backup_job_runs");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["status"], "completed") << "the filtered row changed";
  EXPECT_EQ(rows[1]["status"], "running") << "no other row changed";
  EXPECT_EQ(rows[2]["bytes"], 12);

  const auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].path, "/rest/v1/backup_job_runs");
  EXPECT_EQ(reqs[0].raw_query, "id=eq.r%261");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].raw_query, "");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, compact);
    EXPECT_EQ(r.header("apikey"), "anon");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Prefer"), "return=minimal");
  }
}

TEST_F(ResilientWrites, FailuresAreQueuedOnceAndReported) {
  struct Case {
    const char* name;
    bool is_patch;
    int status;  // 0: the port is closed
    std::string message;
  };
  const std::vector<Case> cases = {
      {"PATCH 401", true, 401, "Supabase backup_job_runs patch error: 401 Unauthorized"},
      {"PATCH 500", true, 500, "Supabase backup_job_runs patch error: 500 Internal Server Error"},
      {"POST 401", false, 401, "Supabase backup_job_runs insert error: 401 Unauthorized"},
      {"POST 500", false, 500, "Supabase backup_job_runs insert error: 500 Internal Server Error"},
      {"PATCH closed port", true, 0, "PATCH backup_job_runs failed: "},
      {"POST closed port", false, 0, "POST backup_job_runs failed: "},
  };
  const std::string filter = sb::eq_filter("id", "r");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status == 0) {
      cloud.stop();
    } else {
      cloud.clear_faults();
      cloud.add_fault({"", "/rest/v1/backup_job_runs", c.status, R"({"message":"no"})"});
    }
    const auto before = outbox().size();
    LogCapture logs;
    const auto st = c.is_patch ? patch(filter) : insert();
    ASSERT_FALSE(st.ok());
    if (c.status != 0) {
      EXPECT_EQ(st.error().message, c.message);
      EXPECT_EQ(st.error().code, c.status);
    } else {
      EXPECT_EQ(st.error().message.rfind(c.message, 0), 0u) << st.error().message;
      EXPECT_GT(st.error().message.size(), c.message.size());
    }
    const std::string warning = c.is_patch ? "[Resilient API] PATCH to 'backup_job_runs' (filter: '" + filter +
                                                 "') failed: " + st.error().message + ". Enqueuing offline."
                                           : "[Resilient API] INSERT to 'backup_job_runs' failed: " +
                                                 st.error().message + ". Enqueuing offline.";
    EXPECT_NE(logs.text().find(warning), std::string::npos) << logs.text();

    const auto rows = outbox();
    ASSERT_EQ(rows.size(), before + 1);
    const auto& row = rows.back();
    EXPECT_EQ(row.method, c.is_patch ? "PATCH" : "POST");
    EXPECT_EQ(row.table_name, "backup_job_runs");
    EXPECT_EQ(row.filter_query, c.is_patch ? std::optional(filter) : std::nullopt);
    EXPECT_EQ(row.payload, compact);
    EXPECT_EQ(row.retry_count, 0);
    EXPECT_TRUE(row.has_created_at);
  }
}

TEST_F(ResilientWrites, UnusableDatabaseIsLoggedAndTheRequestErrorStillReturned) {
  // Both database folders are plain files: the outbox cannot be opened.
  std::filesystem::create_directories(std::filesystem::path(db::PRIMARY_DB_DIR).parent_path());
  fenlatch_test::write_file(db::PRIMARY_DB_DIR, "");
  std::filesystem::create_directories(db::fallback_db_dir().parent_path());
  fenlatch_test::write_file(db::fallback_db_dir(), "");
  cloud.add_fault({"PATCH", "/rest/v1/backup_job_runs", 503, ""});

  LogCapture logs;
  const auto st = patch(sb::eq_filter("id", "r"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Supabase backup_job_runs patch error: 503 Service Unavailable");
  const std::string text = logs.text();
  EXPECT_NE(text.find("[Resilient API] PATCH to 'backup_job_runs'"), std::string::npos) << text;
  EXPECT_NE(text.find("[Resilient API] Failed to enqueue write: "), std::string::npos) << text;
}

TEST(OutboxDirect, FilterIsNullOnlyWhenAbsent) {
  FENLATCH_REQUIRE_SANDBOX();
  ASSERT_TRUE(sq::enqueue_offline_write("PATCH", "t", std::string_view(""), "{}").ok());
  ASSERT_TRUE(sq::enqueue_offline_write("POST", "t", std::nullopt, "[1]").ok());
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].filter_query, std::optional<std::string>(""));
  EXPECT_EQ(rows[1].filter_query, std::nullopt);
  EXPECT_EQ(rows[1].payload, "[1]");
}
