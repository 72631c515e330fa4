// The repository maintenance and key commands of the control handler, driven
// through handle_control_request against real restic 0.14 repositories (a
// local folder, and S3 over TLS on the s3rver fixture); the scripted restic
// only for a hung engine and for "check_result" lines.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/maintenance.hpp"
#include "control_handler_fixture.hpp"
#include "control/key_commands.hpp"
#include "control/repository_commands.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/fake_restic.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/s3_server.hpp"
#include "fenlatch_test/sample_tree.hpp"
#include "fenlatch_test/sandbox_hosts.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
namespace control = snapwright::control;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* REPOSITORY_PASSWORD = "vault pw";

struct RepositoryCommands : snapwright_test::ControlHandlerFixture {
  fenlatch_test::TempDir work;

  json on_vault(const std::string& command, const std::string& vault, json extra = json::object()) {
    extra["raw_vault_target_path"] = vault;
    if (!extra.contains("secure_vault_password")) extra["secure_vault_password"] = REPOSITORY_PASSWORD;
    return call(command, std::move(extra));
  }

  // A repository with `snapshots` snapshots of a small tree.
  fenlatch_test::ResticRepo make_repo(const std::string& name, int snapshots) {
    fenlatch_test::ResticRepo repo((work / name).string(), REPOSITORY_PASSWORD, work / "test-cache");
    repo.init();
    const fs::path source = work / (name + "-source");
    fs::create_directories(source);
    for (int i = 0; i < snapshots; ++i) {
      fenlatch_test::write_file(source / "file.txt", "version " + std::to_string(i) + "\n");
      repo.must({"backup", source.string()});
    }
    return repo;
  }

  void hold_slot(const std::string& job_id) {
    auto take = [&]() -> asio::awaitable<void> {
      auto locked = co_await ctx.slot->lock();
      EXPECT_TRUE(locked.claim(job_id).has_value());
    };
    fenlatch_test::run_async(take());
  }
};

json status_document(const json& reply) {
  EXPECT_EQ(reply["success"], true) << reply.dump();
  return json::parse(reply.value("status", "null"));
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST_F(RepositoryCommands, ExecuteResticRunsReadOnlyListsWithoutLockEvenBesideAJob) {
  auto repo = make_repo("vault", 1);
  hold_slot("job-default");
  fenlatch_test::LogCapture log;

  json listed = on_vault("execute_restic", repo.repository(), {{"restic_args", {"snapshots", "--json"}}});
  ASSERT_EQ(listed["success"], true) << listed.dump();
  EXPECT_EQ(listed["stats"]["code"], 0);
  json snapshots = json::parse(listed["stats"]["stdout"].get<std::string>());
  ASSERT_TRUE(snapshots.is_array());
  EXPECT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(log.has(spdlog::level::info, R"(Command: restic ["snapshots", "--json", "--no-lock"])")) << log.text();

  // Given by the caller, "--no-lock" is not added a second time.
  json again = on_vault("execute_restic", repo.repository(), {{"restic_args", {"--no-lock", "snapshots"}}});
  EXPECT_EQ(again["stats"]["code"], 0) << again.dump();
  EXPECT_TRUE(log.has(spdlog::level::info, R"(Command: restic ["--no-lock", "snapshots"])")) << log.text();

  // A writing list waits for no one: it is refused while the job runs.
  json refused = on_vault("execute_restic", repo.repository(), {{"restic_args", {"unlock"}}});
  EXPECT_EQ(refused, json::parse(R"({"success":false,"error":"Cannot execute restic: Another job is currently running on the daemon"})"));
  // So is a list whose writing command restic finds behind an option value
  // ("--add" is unknown to restic's lookup and takes "snapshots"; restic
  // runs "tag"), however it reads at first sight.
  for (const std::vector<std::string>& hidden :
       {std::vector<std::string>{"--add", "snapshots", "tag", "--add", "x"},
        std::vector<std::string>{"--dry-run", "snapshots", "prune"}, std::vector<std::string>{"-H", "ls", "forget", "--keep-last=1"}}) {
    json busy = on_vault("execute_restic", repo.repository(), {{"restic_args", hidden}});
    EXPECT_EQ(busy, refused) << busy.dump();
  }
  EXPECT_EQ(slot_holder(), std::optional<std::string>("job-default"));
  EXPECT_EQ(json::parse(repo.must({"snapshots", "--json"}))[0].value("tags", json::array()), json::array());
}

// Behind a "--" restic reads every argument as a name: the added "--no-lock"
// goes before it, so a read-only list naming a snapshot there still reads
// without a lock of its own while another process holds the repository
// exclusively.
TEST_F(RepositoryCommands, ExecuteResticReadsBesideAnExclusiveLockWithASnapshotAfterTheEndOfOptions) {
  auto repo = make_repo("vault", 2);
  const std::vector<std::string> ids = repo.snapshot_ids();
  ASSERT_EQ(ids.size(), 2u);
  // "key passwd" holds its exclusive lock while it waits for the new
  // password from a pipe that nobody writes.
  const fs::path fifo = work / "new-password";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fenlatch_core::process::SpawnOptions o;
  o.argv = {fenlatch_test::installed_restic(), "-r", repo.repository(), "key", "passwd", "--new-password-file",
            fifo.string()};
  o.env_overrides = {{"RESTIC_PASSWORD", REPOSITORY_PASSWORD}, {"RESTIC_CACHE_DIR", (work / "test-cache").string()}};
  o.stdout_mode = fenlatch_core::process::Stdio::Null;
  o.stderr_mode = fenlatch_core::process::Stdio::Null;
  auto holder = fenlatch_core::process::spawn(o);
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return repo.readable_lock_ids().size() == 1; }, 30s, 50ms));
  const auto holding = holder->try_wait();
  ASSERT_TRUE(holding.ok() && !holding->has_value()) << "the exclusive lock's holder still runs";
  fenlatch_test::LogCapture log;

  json listed = on_vault("execute_restic", repo.repository(), {{"restic_args", {"snapshots", "--json", "--", ids[0]}}});
  ASSERT_EQ(listed["success"], true) << listed.dump();
  EXPECT_EQ(listed["stats"]["code"], 0) << listed.dump();
  json snapshots = json::parse(listed["stats"]["stdout"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(snapshots.is_array()) << listed.dump();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].value("id", ""), ids[0]);
  EXPECT_TRUE(log.has(spdlog::level::info,
                      R"(Command: restic ["snapshots", "--json", "--no-lock", "--", ")" + ids[0] + R"("])"))
      << log.text();
}

TEST_F(RepositoryCommands, ExecuteResticReportsTheEngineExitAndFreesTheSlotAfterAWritingRun) {
  auto repo = make_repo("vault", 1);
  json failed = on_vault("execute_restic", repo.repository(), {{"restic_args", {"cat", "snapshot", "0000dead"}}});
  ASSERT_EQ(failed["success"], true) << failed.dump();
  EXPECT_EQ(failed["stats"]["code"], 1);
  EXPECT_NE(failed["stats"]["stderr"].get<std::string>(), "");
  // Keys in ascending order.
  EXPECT_EQ(failed["stats"].dump().rfind(R"({"code":)", 0), 0u);

  json tagged = on_vault("execute_restic", repo.repository(),
                         {{"restic_args", {"tag", "--add", "from-control", "latest"}}});
  EXPECT_EQ(tagged["stats"]["code"], 0) << tagged.dump();
  EXPECT_EQ(slot_holder(), std::nullopt);
  const std::string listed = repo.must({"snapshots", "--json", "--tag", "from-control"});
  EXPECT_EQ(json::parse(listed).size(), 1u) << listed;
}

TEST_F(RepositoryCommands, ExecuteResticRefusesWhatWouldRunAnotherProgram) {
  auto repo = make_repo("vault", 1);
  const fs::path canary = work / "canary";
  const std::string command = "touch " + canary.string();
  const std::vector<std::vector<std::string>> lists = {
      {"--password-command", command, "snapshots"},
      // The classifier takes the option as the value of "--tag" and would
      // call this list read-only.
      {"--tag", "--password-command=" + command, "snapshots"},
      {"-o", "rclone.program=" + command, "snapshots"},
      {"self-update", "--output", (work / "restic-copy").string()},
  };
  for (const auto& args : lists) {
    json reply = on_vault("execute_restic", repo.repository(), {{"restic_args", args}});
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_EQ(reply["error"].get<std::string>().rfind("Cannot execute restic: ", 0), 0u) << reply.dump();
  }
  EXPECT_FALSE(fs::exists(canary));
  EXPECT_FALSE(fs::exists(work / "restic-copy"));
  EXPECT_EQ(slot_holder(), std::nullopt);
}

TEST_F(RepositoryCommands, ExecuteResticKillsAHungEngineAtTheLimitAndFreesTheSlotAfterItExited) {
  const fs::path fake_dir = work / "fake";
  fs::create_directories(fake_dir);
  fenlatch_test::FakeResticSpec hang;
  // The engine starts a child of its own and then hangs: both must go.
  hang.shell = "sleep 300 & echo $! > " + (fake_dir / "child.pid").string() + "; echo $$ > " +
               (fake_dir / "engine.pid").string() + "; wait";
  const fs::path fake = fenlatch_test::write_fake_restic(fake_dir, hang);
  fenlatch_test::ScopedEnv bin("RESTIC_BIN", fake.c_str());
  control::set_execute_restic_time_limit_for_test(1s);
  fenlatch_test::LogCapture log;

  json reply = on_vault("execute_restic", (work / "vault").string(), {{"restic_args", {"backup", "/data"}}});
  control::set_execute_restic_time_limit_for_test(std::nullopt);
  EXPECT_EQ(reply, json::parse(R"({"success":false,"error":"Restic command execution timed out after 1 seconds"})"));
  EXPECT_TRUE(log.has(spdlog::level::err, "[Daemon restic execution] Timed out after 1 seconds"));
  EXPECT_EQ(slot_holder(), std::nullopt);
  const pid_t engine = std::stoi(fenlatch_test::read_file(fake_dir / "engine.pid"));
  const pid_t child = std::stoi(fenlatch_test::read_file(fake_dir / "child.pid"));
  // The engine was reaped before the reply; its own child died with its group.
  EXPECT_FALSE(process_alive(engine));
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return fenlatch_test::running_processes_named("sleep") == 0; }, 5s))
      << "child " << child << " outlived the engine";
}

TEST_F(RepositoryCommands, PruneAppliesTheRequestedRetentionOrTheDefaults) {
  struct Case {
    const char* name;
    json retention;
    std::size_t kept;  // of three snapshots taken the same minute
  } cases[] = {
      {"no rule given: the defaults keep the last ten", json::object(), 3},
      {"only keep_daily: one per day, no defaults added", {{"keep_daily", 14}}, 1},
      {"keep_last 2", {{"keep_last", 2}}, 2},
  };
  for (const auto& c : cases) {
    fenlatch_test::remove_backup_config(snapwright::backup::LAST_MAINTENANCE_KEY);
    auto repo = make_repo(std::string("vault-") + std::to_string(&c - cases), 3);
    json reply = on_vault("prune_secure_vault", repo.repository(), c.retention);
    EXPECT_EQ(reply, json::parse(R"({"success":true,"status":"Garbage collection complete.","message":"Retention rules applied and garbage collection complete."})"))
        << c.name;
    EXPECT_EQ(repo.snapshot_ids().size(), c.kept) << c.name;
    EXPECT_TRUE(fenlatch_test::backup_config(snapwright::backup::LAST_MAINTENANCE_KEY).has_value()) << c.name;
    EXPECT_EQ(slot_holder(), std::nullopt) << c.name;
  }
}

TEST_F(RepositoryCommands, PruneAndUnlockWaitForTheSlotAndReportEngineFailures) {
  auto repo = make_repo("vault", 1);
  hold_slot("job-default");
  EXPECT_EQ(on_vault("prune_secure_vault", repo.repository()),
            json::parse(R"({"success":false,"error":"Cannot run prune: Another job is currently running on the daemon"})"));
  EXPECT_EQ(on_vault("unlock_secure_vault", repo.repository()),
            json::parse(R"({"success":false,"error":"Cannot unlock Dudivo Duvoz: Another job is currently running on the daemon"})"));
  EXPECT_EQ(slot_holder(), std::optional<std::string>("job-default"));

  auto free_it = [this]() -> asio::awaitable<void> {
    auto locked = co_await ctx.slot->lock();
    locked.clear();
  };
  fenlatch_test::run_async(free_it());
  json wrong = on_vault("prune_secure_vault", repo.repository(), {{"secure_vault_password", "not the password"}});
  EXPECT_EQ(wrong["success"], false);
  EXPECT_EQ(wrong["error"].get<std::string>().rfind("Prune failed: Restic fatal error (Code 1): ", 0), 0u) << wrong.dump();
  EXPECT_FALSE(fenlatch_test::backup_config(snapwright::backup::LAST_MAINTENANCE_KEY).has_value());
  json unlock_wrong = on_vault("unlock_secure_vault", (work / "nothing-here").string());
  EXPECT_EQ(unlock_wrong["error"].get<std::string>().rfind("Unlock failed: ", 0), 0u) << unlock_wrong.dump();
  EXPECT_EQ(slot_holder(), std::nullopt);
}

TEST_F(RepositoryCommands, UnlockRemovesTheLockOfAKilledEngine) {
  auto repo = make_repo("vault", 1);
  // A backup reading standard input from a pipe that never ends holds its
  // lock until it is killed (and reaped: restic counts a lock whose process
  // still exists as live).
  const fs::path locks = work / "vault" / "locks";
  auto count_locks = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(locks, ec), fs::directory_iterator());
  };
  const fs::path fifo = work / "input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  {
    fenlatch_core::process::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "exec \"$0\" -r \"$1\" backup --stdin < \"$2\"", fenlatch_test::installed_restic(),
              repo.repository(), fifo.string()};
    o.env_overrides = {{"RESTIC_PASSWORD", REPOSITORY_PASSWORD},
                       {"RESTIC_CACHE_DIR", (work / "test-cache").string()}};
    o.stdout_mode = fenlatch_core::process::Stdio::Null;
    o.stderr_mode = fenlatch_core::process::Stdio::Null;
    auto child = fenlatch_core::process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message;
    // Killed between creating its lock file and writing the lock into it,
    // the engine would leave a file that "unlock" cannot read and so keeps:
    // kill it only once its lock reads back.
    ASSERT_TRUE(fenlatch_test::wait_until([&] { return repo.readable_lock_ids().size() == 1; }, 30s, 50ms));
    // SIGKILL always ends it; how soon the kernel lets it be reaped is up
    // to the machine's load, so wait for that rather than for a set time.
    child->kill();
    auto ended = child->wait();
    ASSERT_TRUE(ended.ok()) << ended.error().message;
    ASSERT_FALSE(ended->exited) << ended->describe();
  }
  ::close(writer);
  ASSERT_EQ(count_locks(), 1) << "the killed engine leaves its lock";
  ASSERT_EQ(repo.readable_lock_ids().size(), 1u);
  EXPECT_EQ(on_vault("unlock_secure_vault", repo.repository()),
            json::parse(R"({"success":true,"message":"Dudivo Duvoz unlocked successfully"})"));
  EXPECT_EQ(count_locks(), 0);
}

TEST_F(RepositoryCommands, HealthCheckOnRealRepositories) {
  auto repo = make_repo("vault", 1);
  json healthy = status_document(on_vault("check_secure_vault_health", repo.repository()));
  EXPECT_EQ(healthy, json::parse(R"({"errors":[],"ok":true,"packs_checked":0,"packs_error":0})"));

  fs::create_directories(work / "empty");
  json empty = status_document(on_vault("check_secure_vault_health", (work / "empty").string()));
  EXPECT_EQ(empty, json::parse(R"({"errors":["Dudivo Duvoz not found or not initialised"],"ok":false,"packs_checked":0,"packs_error":0})"));
  json prefixed = status_document(on_vault("check_secure_vault_health", "local:" + (work / "empty").string()));
  EXPECT_EQ(prefixed, empty);

  json wrong = status_document(
      on_vault("check_secure_vault_health", repo.repository(), {{"secure_vault_password", "wrong"}}));
  EXPECT_EQ(wrong["ok"], false);
  ASSERT_EQ(wrong["errors"].size(), 1u) << wrong.dump();
  EXPECT_NE(wrong["errors"][0].get<std::string>().find("wrong password"), std::string::npos) << wrong.dump();
}

TEST_F(RepositoryCommands, HealthCheckReadsCheckResultAndErrorLines) {
  fs::create_directories(work / "vault");
  fenlatch_test::write_file(work / "vault" / "config", "x");
  const fs::path fake_dir = work / "fake";
  fs::create_directories(fake_dir);
  fenlatch_test::FakeResticSpec spec;
  spec.stdout_bytes = fenlatch_test::lines({
      R"({"message_type":"check_result","packs_checked":3,"packs_error":0})",
      "not json at all",
      R"(  {"message_type":"error","message":"pack 1a2b damaged"}  )",
      R"({"message_type":"check_result","packs_checked":12,"packs_error":2})",
      R"({"message_type":"error","message":42})",
      R"([1,2,3])",
  });
  spec.stderr_bytes = "Fatal: repository contains errors\n";
  spec.exit_code = 1;
  fenlatch_test::ScopedEnv bin("RESTIC_BIN", fenlatch_test::write_fake_restic(fake_dir, spec).c_str());
  json result = status_document(on_vault("check_secure_vault_health", (work / "vault").string()));
  EXPECT_EQ(result, json::parse(R"({"errors":["pack 1a2b damaged"],"ok":false,"packs_checked":12,"packs_error":2})"));
  const auto calls = fenlatch_test::fake_program_calls(fake_dir);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "-r local:" + (work / "vault").string() + " check --json");

  // Without error lines the trimmed standard error is the one error.
  spec.stdout_bytes.clear();
  fenlatch_test::write_fake_restic(fake_dir, spec);
  json bare = status_document(on_vault("check_secure_vault_health", (work / "vault").string()));
  EXPECT_EQ(bare["errors"], json::parse(R"(["Fatal: repository contains errors"])"));
}

TEST_F(RepositoryCommands, MaintenanceKeysAndStatisticsOnAnS3RepositoryOverTls) {
  ASSERT_TRUE(fenlatch_test::map_host_to_loopback("s3.test.internal").ok());
  auto s3 = fenlatch_test::S3Server::start({.host = "s3.test.internal"});
  ASSERT_TRUE(s3.ok()) << s3.error().message;
  fenlatch_test::ScopedEnv cert("SSL_CERT_FILE", (*s3)->cert_path().c_str());
  fenlatch_test::ResticRepo repo((*s3)->repository_url(), REPOSITORY_PASSWORD, work / "test-cache",
                                 (*s3)->restic_env());
  repo.init();
  fs::create_directories(work / "source");
  fenlatch_test::write_file(work / "source" / "a.txt", "alpha\n");
  repo.must({"backup", (work / "source").string()});
  repo.must({"backup", (work / "source").string()});
  // The desktop app keeps the storage keys in its settings object.
  fenlatch_test::set_backup_config("ui_settings", json{{"s3AccessKey", fenlatch_test::S3Server::ACCESS_KEY},
                                                       {"s3SecretKey", fenlatch_test::S3Server::SECRET_KEY}}
                                                      .dump());

  const std::string url = (*s3)->repository_url();
  json check = status_document(on_vault("check_secure_vault_health", url));
  EXPECT_EQ(check["ok"], true) << check.dump();
  EXPECT_EQ(on_vault("unlock_secure_vault", url)["success"], true);
  json pruned = on_vault("prune_secure_vault", url, {{"keep_last", 1}});
  EXPECT_EQ(pruned["success"], true) << pruned.dump();
  EXPECT_EQ(repo.snapshot_ids().size(), 1u);
  json keys = on_vault("list_keys", url);
  ASSERT_EQ(keys["success"], true) << keys.dump();
  EXPECT_EQ(json::parse(keys["status"].get<std::string>()).size(), 1u);
  // The statistics runs get the same keys.
  json stats = on_vault("get_secure_vault_stats", url);
  ASSERT_EQ(stats["success"], true) << stats.dump();
  EXPECT_EQ(stats["stats"]["total_restore_size"], 6);
  EXPECT_EQ(stats["stats"]["latest_restore_size"], 6);
}

TEST_F(RepositoryCommands, KeysAreAddedListedAndRemoved) {
  auto repo = make_repo("vault", 1);
  const fs::path db_dir = fenlatch_core::db::get_db_path_for(fenlatch_core::db::DbKind::Backup).parent_path();
  auto temp_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(db_dir, ec)) {
      if (e.path().filename().string().rfind(control::TEMP_KEY_FILE_PREFIX, 0) == 0) ++n;
    }
    return n;
  };

  EXPECT_EQ(on_vault("add_key", repo.repository(), {{"new_password", "second pw"}}),
            json::parse(R"({"success":true,"message":"Key added successfully"})"));
  EXPECT_EQ(temp_files(), 0u);
  json listed = on_vault("list_keys", repo.repository());
  ASSERT_EQ(listed["success"], true) << listed.dump();
  json keys = json::parse(listed["status"].get<std::string>());
  ASSERT_EQ(keys.size(), 2u) << keys.dump();
  // The new password opens the repository.
  fenlatch_test::ResticRepo second(repo.repository(), "second pw", work / "test-cache");
  EXPECT_EQ(second.snapshot_ids().size(), 1u);

  std::string added_id;
  for (const auto& key : keys) {
    if (!key.value("current", false)) added_id = key["id"];
  }
  ASSERT_FALSE(added_id.empty()) << keys.dump();
  EXPECT_EQ(on_vault("remove_key", repo.repository(), {{"key_id", added_id}}),
            json::parse(R"({"success":true,"message":"Key removed successfully"})"));
  EXPECT_EQ(json::parse(on_vault("list_keys", repo.repository())["status"].get<std::string>()).size(), 1u);

  // Refusals and engine failures.
  json wrong = on_vault("add_key", repo.repository(), {{"new_password", "third"}, {"secure_vault_password", "nope"}});
  EXPECT_EQ(wrong["success"], false);
  EXPECT_EQ(wrong["error"].get<std::string>().rfind("Restic key add failed: ", 0), 0u) << wrong.dump();
  EXPECT_NE(wrong["error"].get<std::string>().find("wrong password"), std::string::npos) << wrong.dump();
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(on_vault("add_key", repo.repository()),
            json::parse(R"({"success":false,"error":"New password cannot be empty"})"));
  EXPECT_EQ(on_vault("remove_key", repo.repository()),
            json::parse(R"({"success":false,"error":"Key ID cannot be empty"})"));
  json unknown = on_vault("remove_key", repo.repository(), {{"key_id", "0123abcd"}});
  EXPECT_EQ(unknown["error"].get<std::string>().rfind("Restic key remove failed: ", 0), 0u) << unknown.dump();
  // A key id is passed as an argument: one that restic would read as an
  // option never reaches it.
  json option = on_vault("remove_key", repo.repository(), {{"key_id", "--password-command=touch /tmp/x"}});
  EXPECT_EQ(option["success"], false);
  EXPECT_EQ(option["error"].get<std::string>().rfind("Invalid key ID: ", 0), 0u) << option.dump();
  EXPECT_FALSE(fs::exists("/tmp/x"));
}

TEST_F(RepositoryCommands, WithoutAnEngine) {
  fenlatch_test::TempDir empty;
  fenlatch_test::ScopedEnv path("PATH", empty.path().c_str());
  fenlatch_test::ScopedEnv bin("RESTIC_BIN", nullptr);
  const std::string vault = (work / "vault").string();
  json keys = on_vault("list_keys", vault);
  EXPECT_EQ(keys["success"], true);
  EXPECT_EQ(json::parse(keys["status"].get<std::string>()),
            json::parse(R"([{"createdTime":"2026-06-17T12:00:00Z","hostName":"local-host","id":"abc1234567890def","primary":true,"userName":"fenlatch"}])"));
  EXPECT_EQ(on_vault("add_key", vault, {{"new_password", "x"}}),
            json::parse(R"x({"success":true,"message":"Key added successfully (Simulation Mode)"})x"));
  EXPECT_EQ(on_vault("add_key", vault), json::parse(R"({"success":false,"error":"New password cannot be empty"})"));
  EXPECT_EQ(on_vault("remove_key", vault, {{"key_id", "abc"}}),
            json::parse(R"x({"success":true,"message":"Key removed successfully (Simulation Mode)"})x"));
  EXPECT_EQ(on_vault("prune_secure_vault", vault), json::parse(R"({"success":false,"error":"Restic executable not found"})"));
  EXPECT_EQ(on_vault("unlock_secure_vault", vault), json::parse(R"({"success":false,"error":"Restic executable not found"})"));
  EXPECT_EQ(on_vault("execute_restic", vault, {{"restic_args", {"snapshots"}}}),
            json::parse(R"({"success":false,"error":"Failed to prepare restic command: Restic engine executable not found."})"));
  EXPECT_EQ(status_document(on_vault("check_secure_vault_health", vault)),
            json::parse(R"({"errors":["Restic engine binary not found"],"ok":false,"packs_checked":0,"packs_error":0})"));
  EXPECT_EQ(slot_holder(), std::nullopt);
}
