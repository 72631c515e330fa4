// The backup worker's control channel, driven the way the desktop app drives
// it: the real snapwright program, a real nats-server, requests on
// "daemon.backup.control" with the installation's token, and the backup a
// "start_backup" starts restored from the vault and compared with its
// source.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/support.hpp"
#include "worker_program.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

struct ControlChannel : ::testing::Test {
  fenlatch_test::NatsServer nats;
  fenlatch_test::TempDir app;
  fenlatch_test::TempDir work;
  std::unique_ptr<fenlatch_test::ProgramRun> worker;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_TRUE(nats.start().ok()) << nats.log();
    fs::copy_file(fenlatch_test::program_path("snapwright"), app / "snapwright");
    worker = std::make_unique<fenlatch_test::ProgramRun>(
        snapwright_test::worker_spawn_options(app / "snapwright", nats.token()));
    ASSERT_TRUE(worker->ok()) << worker->error();
    ASSERT_TRUE(worker->wait_for_text("[Daemon] Active on NATS topic 'daemon.backup.control'")) << worker->output();
  }

  // One request/reply exchange; the reply parsed.
  json request(const std::string& payload) {
    auto exchange = [&]() -> asio::awaitable<std::string> {
      fenlatch_core::bus::Client client = co_await nats.connect();
      auto reply = co_await client.request("daemon.backup.control", payload, std::chrono::seconds(10));
      co_return reply ? std::string(reply->data()) : "<no reply: " + reply.error().message + ">";
    };
    auto text = fenlatch_test::run_on_runtime(exchange, 20s);
    EXPECT_TRUE(text.has_value());
    json parsed = json::parse(text.value_or(""), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text.value_or("");
    return parsed;
  }

  json command(const std::string& name, json extra = json::object()) {
    extra["token"] = nats.token();
    extra["command"] = name;
    return request(extra.dump());
  }
};

}  // namespace

TEST_F(ControlChannel, StartBackupRunsAJobWhoseSnapshotRestoresTheSource) {
  const fs::path source = work / "source";
  fs::create_directories(source / "sub");
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  fenlatch_test::write_file(source / "sub" / "b.bin", std::string(300000, 'b'));
  const std::string vault = (work / "vault").string();

  json started = command("start_backup", {{"job_id", "job-default"},
                                          {"paths", {source.string()}},
                                          {"raw_vault_target_path", vault},
                                          {"secure_vault_password", "vault pw"}});
  EXPECT_EQ(started, json::parse(R"({"success":true,"message":"Backup ingestion initialized successfully"})"));

  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  // The job has ended once the worker is idle again.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return command("get_status")["status"] == "Active (Idle)"; }, 120s,
                                        200ms))
      << worker->output();
  const auto ids = repo.snapshot_ids();
  ASSERT_EQ(ids.size(), 1u);
  repo.restore(ids.front(), work / "restored");
  EXPECT_EQ(fenlatch_test::compare_trees(source, work / "restored" / source.relative_path()), "");

  json status = command("get_status");
  EXPECT_EQ(status["success"], true);
  EXPECT_EQ(status["status"], "Active (Idle)");
  const std::string message = status["message"];
  EXPECT_EQ(message.rfind("online:online:active:", 0), 0u) << message;
}

TEST_F(ControlChannel, RefusalsAndSmallCommands) {
  struct Case {
    std::string payload;
    std::string expected;
  } cases[] = {
      {json{{"token", "wrong"}, {"command", "get_status"}}.dump(),
       R"({"success":false,"error":"Unauthorized: Invalid security token"})"},
      {json{{"token", ""}, {"command", "get_status"}}.dump(),
       R"({"success":false,"error":"Unauthorized: Invalid security token"})"},
      {json{{"token", nats.token()}, {"command", "Get_Status"}}.dump(),
       R"({"success":false,"error":"Unknown control command: Get_Status"})"},
      {json{{"token", nats.token()}, {"command", "stop_backup"}}.dump(),
       R"({"success":false,"error":"No backup is currently running on this daemon"})"},
      {json{{"token", nats.token()}, {"command", "get_offline_queue_size"}}.dump() + "\r\n",
       R"({"success":true,"message":"0"})"},
      {json{{"token", nats.token()}, {"command", "get_status"}}.dump() + "x",
       R"({"success":false,"error":"Bad Request: Invalid JSON request payload"})"},
      {"not json", R"({"success":false,"error":"Bad Request: Invalid JSON request payload"})"},
      {json{{"token", nats.token()}, {"command", "get_vss_diagnostics"}}.dump(),
       R"({"success":true,"status":"Volume Shadow Copy (VSS) diagnostics are only supported on Volume Shadow Copies on Windows systems."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.payload), json::parse(c.expected)) << c.payload;

  EXPECT_EQ(command("update_session", {{"session_token", "s-1"}}),
            json::parse(R"({"success":true,"message":"Session credentials successfully synchronized"})"));
  auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(*fenlatch_core::db::get_config_val(*conn, "tidemark_session_token"), std::optional<std::string>("s-1"));
  EXPECT_EQ(*fenlatch_core::db::get_config_val(*conn, "refresh_token"), std::optional<std::string>(""));
}

TEST_F(ControlChannel, StopThenStartWithTheSameJobIdRunsTheNewJob) {
  const fs::path source = work / "source";
  fs::create_directories(source);
  // Slow enough to be stopped: 30 MB at 1 MB/s.
  std::string big(30 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  fenlatch_test::write_file(source / "big.bin", big);
  {
    auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
    ASSERT_TRUE(fenlatch_core::db::set_config_val(*conn, "ui_settings", R"({"bandwidth":1})").ok());
  }
  const std::string vault = (work / "vault").string();
  const json start = {{"paths", {source.string()}}, {"raw_vault_target_path", vault}, {"secure_vault_password", "pw"}};
  EXPECT_EQ(command("start_backup", start)["success"], true);
  EXPECT_EQ(command("start_backup", start),
            json::parse(R"({"success":false,"error":"A backup is already running on this daemon"})"));
  ASSERT_TRUE(worker->wait_for_text("[Restic Stdout]", 60s)) << worker->output();
  EXPECT_EQ(command("get_status")["status"], "Running backup for job: job-default");
  EXPECT_EQ(command("stop_backup"),
            json::parse(R"({"success":true,"message":"Backup halted successfully by operator request"})"));

  // The same job id again, now without the upload limit: it runs through.
  {
    auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
    ASSERT_TRUE(fenlatch_core::db::set_config_val(*conn, "ui_settings", R"({"bandwidth":0})").ok());
  }
  EXPECT_EQ(command("start_backup", start)["success"], true);
  fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return repo.snapshot_ids().size() == 1; }, 120s, 500ms))
      << worker->output();
}

TEST_F(ControlChannel, ShutdownAnswersThenEndsTheProcess) {
  EXPECT_EQ(command("shutdown"), json::parse(R"({"success":true,"message":"Daemon shutdown initiated"})"));
  auto status = worker->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST_F(ControlChannel, RepositoryKeyAndCacheCommandsAnswerOverTheBus) {
  fenlatch_test::ResticRepo repo((work / "vault").string(), "vault pw", work / "cache");
  repo.init();
  const json vault = {{"raw_vault_target_path", repo.repository()}, {"secure_vault_password", "vault pw"}};
  auto with = [&vault](json extra) {
    extra.update(vault);
    return extra;
  };

  json health = command("check_secure_vault_health", vault);
  ASSERT_EQ(health["success"], true) << health.dump();
  EXPECT_EQ(json::parse(health["status"].get<std::string>())["ok"], true) << health.dump();
  EXPECT_EQ(command("add_key", with({{"new_password", "second pw"}})),
            json::parse(R"({"success":true,"message":"Key added successfully"})"));
  json keys = command("list_keys", vault);
  ASSERT_EQ(keys["success"], true) << keys.dump();
  EXPECT_EQ(json::parse(keys["status"].get<std::string>()).size(), 2u);
  json refused = command("execute_restic", with({{"restic_args", {"--password-command", "true", "snapshots"}}}));
  EXPECT_EQ(refused["success"], false);
  json purge = command("purge_old_cache_directory", {{"target_cache_dir", "/"}});
  EXPECT_EQ(purge, json::parse(R"({"success":false,"error":"Refusing to purge the root folder"})"));
}
