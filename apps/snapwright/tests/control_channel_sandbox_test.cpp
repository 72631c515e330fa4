// The backup worker's control channel, driven the way the desktop app drives
// it: the real snapwright program, a real nats-server, requests on
// "daemon.backup.control" with the installation's token, and the backup a
// "start_backup" starts restored from the vault and compared with its
// source.

#include <signal.h>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/sample_tree.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_parser/progress_event.hpp"
#include "worker_fixture.hpp"
#include "worker_program.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const std::string BAD_REQUEST = R"({"success":false,"error":"Bad Request: Invalid JSON request payload"})";

// Process ids of the restic runs now alive.
std::set<pid_t> restic_pids() {
  std::set<pid_t> pids;
  for (const auto& p : fenlatch_test::process_table()) {
    if (p.name.rfind("restic", 0) == 0 && p.state != 'Z') pids.insert(p.pid);
  }
  return pids;
}

bool all_gone(const std::set<pid_t>& pids) {
  const std::set<pid_t> now = restic_pids();
  for (pid_t p : pids) {
    if (now.count(p)) return false;
  }
  return true;
}

struct ControlChannel : snapwright_test::WorkerOnTheBus {
  // A message published without a reply subject, flushed to the server.
  void publish_only(const std::string& subject, const std::string& payload) {
    auto send = [&]() -> asio::awaitable<bool> {
      fenlatch_core::bus::Client client = co_await nats.connect();
      if (!client.publish(subject, payload).ok()) co_return false;
      fenlatch_core::Status flushed = co_await client.flush();
      co_return flushed.ok();
    };
    EXPECT_TRUE(fenlatch_test::run_on_runtime(send, 20s).value_or(false));
  }

  // A source that keeps restic busy far longer than a test waits: 30 MB
  // with the upload limit at 1 MB/s.
  fs::path slow_source() {
    const fs::path source = work / "slow";
    fs::create_directories(source);
    fenlatch_test::write_file(source / "big.bin", fenlatch_test::random_bytes(30 * 1024 * 1024, 7));
    fenlatch_test::set_backup_config("ui_settings", R"({"bandwidth":1})");
    return source;
  }

  // Starts a backup of slow_source() over the control channel and waits until
  // restic has begun to write.
  void start_slow_backup() {
    const fs::path source = slow_source();
    EXPECT_EQ(command("start_backup", {{"paths", {source.string()}},
                                       {"raw_vault_target_path", (work / "vault").string()},
                                       {"secure_vault_password", "pw"}})["success"],
              true);
    ASSERT_TRUE(worker->wait_for_text("[Restic Stdout]", 60s)) << worker->output() << log();
  }
};

}  // namespace

TEST_F(ControlChannel, StartBackupRunsAJobWhoseSnapshotRestoresTheSource) {
  const fs::path source = work / "source";
  fs::create_directories(source / "sub");
  fenlatch_test::write_file(source / "a.txt", "alpha\n");
  fenlatch_test::write_file(source / "sub" / "b.bin", std::string(300000, 'b'));
  const std::string vault = (work / "vault").string();
  const json start = {{"token", nats.token()},
                      {"command", "start_backup"},
                      {"job_id", "job-default"},
                      {"paths", {source.string()}},
                      {"raw_vault_target_path", vault},
                      {"secure_vault_password", "vault pw"}};

  // The desktop app's side: it listens for progress, sends the request and
  // watches the events until the job has let the worker go.
  auto watch = [&]() -> asio::awaitable<std::pair<std::string, std::vector<std::string>>> {
    std::vector<std::string> events;
    fenlatch_core::bus::Client client = co_await nats.connect();
    const auto executor = co_await asio::this_coro::executor;
    auto sub = client.subscribe("daemon.progress.events", executor);
    if (!sub) co_return std::make_pair(std::string("<no subscription>"), events);
    fenlatch_core::Status flushed = co_await client.flush();
    (void)flushed;
    auto call = client.request("daemon.backup.control", start.dump(), std::chrono::seconds(10));
    auto reply = co_await std::move(call);
    std::string reply_text = reply ? std::string(reply->data()) : "<no reply: " + reply.error().message + ">";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> event = co_await fenlatch_test::next_within(*sub, 500ms);
      if (event) {
        events.push_back(std::move(*event));
      } else if (log().find("Backup lock released for job: job-default") != std::string::npos) {
        break;
      }
    }
    co_return std::make_pair(std::move(reply_text), std::move(events));
  };
  auto watched = fenlatch_test::run_on_runtime(watch, 150s);
  ASSERT_TRUE(watched.has_value());
  EXPECT_EQ(json::parse(watched->first, nullptr, false),
            json::parse(R"({"success":true,"message":"Backup ingestion initialized successfully"})"));
  ASSERT_NE(log().find("Backup lock released for job: job-default"), std::string::npos) << worker->output() << log();

  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  const auto ids = repo.snapshot_ids();
  ASSERT_EQ(ids.size(), 1u);
  repo.restore(ids.front(), work / "restored");
  EXPECT_EQ(fenlatch_test::compare_trees(source, work / "restored" / source.relative_path()), "");

  json status = command("get_status");
  EXPECT_EQ(status["success"], true);
  EXPECT_EQ(status["status"], "Active (Idle)");
  const std::string message = status["message"];
  EXPECT_EQ(message.rfind("online:online:active:", 0), 0u) << message;

  // Every progress event is this job's, and the job's figures reached both
  // files and all their bytes.
  ASSERT_FALSE(watched->second.empty());
  bool finished = false;
  for (const auto& data : watched->second) {
    auto event = restic_parser::decode_progress_event(data);
    ASSERT_TRUE(event.ok()) << event.error().message;
    EXPECT_EQ(event->job_id, "job-default");
    finished = finished || (event->files_done == 2 && event->files_total == std::optional<std::uint64_t>(2) &&
                            event->bytes_done == 300006);
  }
  EXPECT_TRUE(finished);
}

// A worker whose user has a Documents folder and whose installation sets
// the default repository password.
struct ControlChannelDefaults : ControlChannel {
  static constexpr const char* DEFAULT_PASSWORD = "installation default password";
  fenlatch_test::TempDir home;
  void prepare(proc::SpawnOptions& options) override {
    fs::create_directories(home / "Documents" / "notes");
    fenlatch_test::write_file(home / "Documents" / "notes" / "todo.txt", "back up the defaults\n");
    fenlatch_test::write_file(home / "outside.txt", "not in Documents\n");
    options.env_overrides["HOME"] = home.path().string();
    options.env_overrides["FENLATCH_DEFAULT_VAULT_PASSWORD"] = DEFAULT_PASSWORD;
  }
};

TEST_F(ControlChannelDefaults, StartBackupWithNothingButTheCommandBacksUpDocumentsIntoTheDefaultVault) {
  EXPECT_EQ(command("start_backup"),
            json::parse(R"({"success":true,"message":"Backup ingestion initialized successfully"})"));
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] { return log().find("Backup lock released for job: job-default") != std::string::npos; }, 120s))
      << worker->output() << log();
  fenlatch_test::ResticRepo repo(fenlatch_core::constants::get_default_secure_vault_path(), DEFAULT_PASSWORD,
                                 work / "cache");
  const auto ids = repo.snapshot_ids();
  ASSERT_EQ(ids.size(), 1u);
  repo.restore(ids.front(), work / "restored");
  const fs::path documents = home / "Documents";
  EXPECT_EQ(fenlatch_test::compare_trees(documents, work / "restored" / documents.relative_path()), "");
  EXPECT_FALSE(fs::exists(work / "restored" / home.path().relative_path() / "outside.txt"));
}

TEST_F(ControlChannel, RefusalsAndSmallCommands) {
  const std::string unauthorized = R"({"success":false,"error":"Unauthorized: Invalid security token"})";
  std::string near_token = nats.token();
  near_token.back() = near_token.back() == 'x' ? 'y' : 'x';
  struct Case {
    std::string payload;
    std::string expected;
  } cases[] = {
      {json{{"token", "wrong"}, {"command", "get_status"}}.dump(), unauthorized},
      {json{{"token", near_token}, {"command", "get_status"}}.dump(), unauthorized},
      {json{{"token", ""}, {"command", "get_status"}}.dump(), unauthorized},
      // The token is checked before the command is looked at.
      {json{{"token", "wrong"}, {"command", "no_such_command"}}.dump(), unauthorized},
      {json{{"token", nats.token()}, {"command", "Get_Status"}}.dump(),
       R"({"success":false,"error":"Unknown control command: Get_Status"})"},
      {json{{"token", nats.token()}, {"command", "SHUTDOWN"}}.dump(),
       R"({"success":false,"error":"Unknown control command: SHUTDOWN"})"},
      {json{{"token", nats.token()}, {"command", "format_disk"}}.dump(),
       R"({"success":false,"error":"Unknown control command: format_disk"})"},
      {json{{"token", nats.token()}, {"command", ""}}.dump(), R"({"success":false,"error":"Unknown control command: "})"},
      {json{{"token", nats.token()}, {"command", "stop_backup"}}.dump(),
       R"({"success":false,"error":"No backup is currently running on this daemon"})"},
      {json{{"token", nats.token()}, {"command", "get_offline_queue_size"}}.dump() + "\r\n",
       R"({"success":true,"message":"0"})"},
      {json{{"token", nats.token()}, {"command", "get_status"}}.dump() + "x", BAD_REQUEST},
      {json{{"command", "get_status"}}.dump(), BAD_REQUEST},
      {"not json", BAD_REQUEST},
      {"", BAD_REQUEST},
      {json{{"token", nats.token()}, {"command", "get_vss_diagnostics"}}.dump(),
       R"({"success":true,"status":"Volume Shadow Copy (VSS) diagnostics are only supported on Volume Shadow Copies on Windows systems."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.payload), json::parse(c.expected)) << c.payload;
  // None of the refused requests started anything.
  EXPECT_EQ(command("get_status")["status"], "Active (Idle)");
}

TEST_F(ControlChannel, SessionOutboxAndStatusCommandsReadAndWriteTheDatabase) {
  EXPECT_EQ(command("update_session", {{"session_token", "s-1"}, {"refresh_token", "r-1"}}),
            json::parse(R"({"success":true,"message":"Session credentials successfully synchronized"})"));
  const std::map<std::string, std::string> both = {{"session_token", "s-1"},
                                                   {"tidemark_session_token", "s-1"},
                                                   {"refresh_token", "r-1"},
                                                   {"tidemark_refresh_token", "r-1"}};
  for (const auto& [key, value] : both) EXPECT_EQ(fenlatch_test::backup_config(key), value) << key;
  // A refresh token left out is stored as the empty text.
  EXPECT_EQ(command("update_session", {{"session_token", "s-2"}})["success"], true);
  const std::map<std::string, std::string> session_only = {{"session_token", "s-2"},
                                                           {"tidemark_session_token", "s-2"},
                                                           {"refresh_token", ""},
                                                           {"tidemark_refresh_token", ""}};
  for (const auto& [key, value] : session_only) EXPECT_EQ(fenlatch_test::backup_config(key), value) << key;
  // The first write that fails ends the command with the database's reason;
  // the writes before it stay.
  {
    auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_refresh BEFORE INSERT ON local_config "
                           "WHEN NEW.key = 'refresh_token' BEGIN SELECT RAISE(ABORT, 'refresh tokens refused'); END")
                    .ok());
  }
  EXPECT_EQ(command("update_session", {{"session_token", "s-3"}, {"refresh_token", "r-3"}}),
            json::parse(R"({"success":false,"error":"Failed to save refresh token: refresh tokens refused"})"));
  const std::map<std::string, std::string> partly = {{"session_token", "s-3"},
                                                     {"tidemark_session_token", "s-3"},
                                                     {"refresh_token", ""},
                                                     {"tidemark_refresh_token", ""}};
  for (const auto& [key, value] : partly) EXPECT_EQ(fenlatch_test::backup_config(key), value) << key;
  EXPECT_NE(log().find("ERROR snapwright::control: [Daemon IPC Error] Failed to update session credentials: Failed to "
                       "save refresh token: refresh tokens refused"),
            std::string::npos)
      << log();

  // Both outboxes count.
  {
    auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(conn->exec("INSERT INTO offline_mutation_queue (method, table_name, payload) "
                             "VALUES ('PATCH', 'backup_job_runs', '{}')")
                      .ok());
    }
    EXPECT_EQ(command("get_offline_queue_size"), json::parse(R"({"success":true,"message":"3"})"));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(conn->exec("INSERT INTO offline_telemetry_queue (method, table_name, payload) "
                             "VALUES ('POST', 'node_health_snapshots', '{}')")
                      .ok());
    }
  }
  EXPECT_EQ(command("get_offline_queue_size"), json::parse(R"({"success":true,"message":"5"})"));

  // Each state found in local_config replaces its default.
  fenlatch_test::set_backup_config("network_status", "dns_fault");
  fenlatch_test::set_backup_config("session_status", "expired");
  const json status = command("get_status");
  EXPECT_EQ(status["status"], "Active (Idle)");
  const std::string message = status["message"];
  ASSERT_EQ(message.rfind("dns_fault:online:expired:", 0), 0u) << message;
  EXPECT_GE(std::stoll(message.substr(25)), 0);
}

TEST_F(ControlChannel, ARequestWithoutAReplySubjectStillRuns) {
  const fs::path source = work / "source";
  fs::create_directories(source);
  fenlatch_test::write_file(source / "a.txt", "unanswered\n");
  const std::string vault = (work / "vault").string();
  // Unreadable: nothing runs, nothing is answered, the channel goes on.
  publish_only("daemon.backup.control", "not json");
  publish_only("daemon.backup.control", json{{"token", nats.token()},
                    {"command", "start_backup"},
                    {"job_id", "quiet"},
                    {"paths", {source.string()}},
                    {"raw_vault_target_path", vault},
                    {"secure_vault_password", "pw"}}
                   .dump());
  // The job has ended once the worker is idle again.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return log().find("Backup lock released for job: quiet") != std::string::npos; },
                                        120s))
      << worker->output() << log();
  fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
  EXPECT_EQ(repo.snapshot_ids().size(), 1u);
  EXPECT_NE(log().find("Starting backup process for job: quiet"), std::string::npos) << log();
}

TEST_F(ControlChannel, StopThenStartWithTheSameJobIdRunsTheNewJob) {
  const fs::path source = slow_source();
  const std::string vault = (work / "vault").string();
  const json start = {{"paths", {source.string()}}, {"raw_vault_target_path", vault}, {"secure_vault_password", "pw"}};
  // Two requests in flight together: one job, one refusal.
  auto both = [&]() -> asio::awaitable<std::multiset<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    json request = start;
    request["token"] = nats.token();
    request["command"] = "start_backup";
    fenlatch_core::bus::Client client = co_await nats.connect();
    auto first = client.request("daemon.backup.control", request.dump(), std::chrono::seconds(10));
    auto second = client.request("daemon.backup.control", request.dump(), std::chrono::seconds(10));
    auto together = std::move(first) && std::move(second);
    auto replies = co_await std::move(together);
    std::multiset<std::string> out;
    for (const auto* reply : {&std::get<0>(replies), &std::get<1>(replies)}) {
      out.insert(*reply ? json::parse(std::string((*reply)->data()), nullptr, false).dump() : "<no reply>");
    }
    co_return out;
  };
  const std::multiset<std::string> expected = {
      json::parse(R"({"success":true,"message":"Backup ingestion initialized successfully"})").dump(),
      json::parse(R"({"success":false,"error":"A backup is already running on this daemon"})").dump()};
  EXPECT_EQ(fenlatch_test::run_on_runtime(both, 30s), std::optional(expected));
  ASSERT_TRUE(worker->wait_for_text("[Restic Stdout]", 60s)) << worker->output() << log();
  EXPECT_EQ(fenlatch_test::occurrences(log(), "Starting backup process for job: job-default"), 1u) << log();
  EXPECT_EQ(command("get_status")["status"], "Running backup for job: job-default");
  const std::set<pid_t> stopped = restic_pids();
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(command("stop_backup"),
            json::parse(R"({"success":true,"message":"Backup halted successfully by operator request"})"));
  EXPECT_EQ(command("get_status")["status"], "Active (Idle)");
  EXPECT_EQ(command("stop_backup"),
            json::parse(R"({"success":false,"error":"No backup is currently running on this daemon"})"));
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return all_gone(stopped); }, 10s)) << worker->output() << log();

  // The same job id again, now without the upload limit: it runs through.
  fenlatch_test::set_backup_config("ui_settings", R"({"bandwidth":0})");
  EXPECT_EQ(command("start_backup", start)["success"], true);
  fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return repo.snapshot_ids().size() == 1; }, 120s, 500ms))
      << worker->output() << log();
}

TEST_F(ControlChannel, ShutdownAnswersThenEndsTheProcess) {
  EXPECT_EQ(command("shutdown"), json::parse(R"({"success":true,"message":"Daemon shutdown initiated"})"));
  auto status = worker->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST_F(ControlChannel, ShutdownDuringABackupStopsResticBeforeTheExit) {
  ASSERT_NO_FATAL_FAILURE(start_slow_backup());
  ASSERT_FALSE(restic_pids().empty());
  EXPECT_EQ(command("shutdown"), json::parse(R"({"success":true,"message":"Daemon shutdown initiated"})"));
  auto status = worker->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << worker->output() << log();
  EXPECT_TRUE(status->success()) << status->describe();
  // Nothing of the job outlives the worker: no restic holding the
  // repository's lock.
  EXPECT_TRUE(fenlatch_test::wait_until([] { return restic_pids().empty(); }, 10s));
}

TEST_F(ControlChannel, TheSuitesShutdownRequestCancelsTheJobAndEndsTheWorker) {
  auto heartbeat = [&]() -> asio::awaitable<std::optional<std::string>> {
    fenlatch_core::bus::Client client = co_await nats.connect();
    const auto executor = co_await asio::this_coro::executor;
    auto sub = client.subscribe("heartbeat.backup_service", executor);
    if (!sub) co_return std::nullopt;
    co_return co_await fenlatch_test::next_within(*sub, 20s);
  };
  auto beat = fenlatch_test::run_on_runtime(heartbeat, 30s).value_or(std::nullopt);
  ASSERT_TRUE(beat.has_value()) << "no heartbeat from the worker";
  EXPECT_NE(beat->find(R"("status":"alive")"), std::string::npos) << *beat;

  ASSERT_NO_FATAL_FAILURE(start_slow_backup());
  publish_only("system.shutdown_request", "");
  auto status = worker->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << worker->output() << log();
  EXPECT_TRUE(status->success()) << status->describe();
  const std::string out = log();
  EXPECT_NE(out.find("[Backup Service] Received NATS system.shutdown_request signal. Initiating graceful shutdown..."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Backup Service] Cancelling active backup job run due to shutdown request."), std::string::npos);
  // The half second is the job's to stop restic itself.
  EXPECT_NE(out.find("[Daemon] Cancel signal received. Killing restic backup process..."), std::string::npos);
  EXPECT_TRUE(fenlatch_test::wait_until([] { return restic_pids().empty(); }, 10s));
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
