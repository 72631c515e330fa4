// The real snapwright program running a scheduled backup with the installed
// restic: the snapshot it makes restores byte for byte, and however the
// worker is stopped mid-backup no restic outlives it.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/sample_tree.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

namespace {

constexpr const char* LOG_NAME = "fenlatch_backup_service.log";
constexpr const char* SCHEDULED_PASSWORD = "scheduled vault password";

struct ScheduledBackup : ::testing::Test {
  fenlatch_test::TempDir app;
  fenlatch_test::TempDir work;
  fenlatch_test::NatsServer nats;
  fs::path source;
  std::string vault;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_FALSE(fenlatch_test::installed_restic().empty()) << "restic is part of the test machine";
    ASSERT_TRUE(nats.start().ok()) << nats.log();
    fs::copy_file(fenlatch_test::program_path("snapwright"), app / "snapwright");
    source = work / "source";
    vault = (work / "vault").string();
    // The scheduler starts nothing for a local vault folder that is not there.
    fs::create_directories(vault);
  }

  // Due at the first tick: an hourly schedule last run four hours ago.
  void schedule(const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json ui = extra;
    ui["schedule"] = "hourly";
    ui["vaultPath"] = vault;
    ui["vaultPassword"] = SCHEDULED_PASSWORD;
    ui["wakeEvaluationDelaySec"] = 0;
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    const auto last = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      4 * 3600;
    ASSERT_TRUE(db::set_config_val(*conn, "ui_settings", ui.dump()).ok());
    ASSERT_TRUE(db::set_config_val(*conn, "last_scheduled_run", std::to_string(last)).ok());
    auto st = conn->prepare(
        "INSERT OR REPLACE INTO backup_locations (path, created_at, status) VALUES (?1, 1, 'active')");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, source.string()).ok());
    ASSERT_TRUE(st->run().ok());
  }

  std::unique_ptr<fenlatch_test::ProgramRun> start(bool own_group = false) {
    proc::SpawnOptions o;
    o.argv = {(app / "snapwright").string()};
    o.env_overrides = {{"FENLATCH_SECRET_TOKEN", nats.token()},
                       {"FENLATCH_NETWORK_PROBE_HOST", "localhost"},
                       {"FENLATCH_NETWORK_PROBE_ADDRESS", "127.0.0.1"}};
    o.env_remove = {"RESTIC_BIN"};
    o.new_process_group = own_group;
    auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
    EXPECT_TRUE(run->ok()) << run->error();
    return run;
  }

  std::string log() { return fs::exists(app / LOG_NAME) ? fenlatch_test::read_file(app / LOG_NAME) : ""; }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit) {
    return fenlatch_test::wait_until([&] { return log().find(text) != std::string::npos; }, limit, 50ms);
  }
};

}  // namespace

TEST_F(ScheduledBackup, ADueScheduleBacksUpTheActiveLocationsAndTheSnapshotRestores) {
  fenlatch_test::make_sample_tree(source);
  schedule();
  auto run = start();
  ASSERT_TRUE(wait_log("[Backup Scheduler] Triggering scheduled backup job 'scheduled-hourly' using Engine 'Restic'",
                       30s))
      << log();
  // The job's last step: the statistics after the backup.
  ASSERT_TRUE(wait_log("[Daemon] Dudivo Duvoz stats optimistically updated and cached", 180s)) << log();

  fenlatch_test::ResticRepo repo(vault, SCHEDULED_PASSWORD, work / "cache");
  const auto snapshots = repo.snapshot_ids();
  ASSERT_EQ(snapshots.size(), 1u) << log();
  const fs::path restored = work / "restored";
  repo.restore(snapshots.front(), restored);
  EXPECT_EQ(fenlatch_test::compare_trees(source, restored / source.relative_path()), "");

  run->signal(SIGTERM);
  auto status = run->wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
}

TEST_F(ScheduledBackup, StoppingTheWorkerMidBackupLeavesNoResticRunning) {
  struct Case {
    const char* name;
    bool kill_group;  // the watchdog's SIGKILL to a frozen worker's group, else SIGTERM
  } cases[] = {{"SIGTERM to the worker", false}, {"SIGKILL to the worker's process group", true}};
  fs::create_directories(source);
  // 40 MB at 1 MB/s keeps restic busy far longer than the test waits.
  fenlatch_test::write_file(source / "big.bin", fenlatch_test::random_bytes(40 * 1024 * 1024, 11));
  schedule({{"bandwidth", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start(c.kill_group);
    ASSERT_TRUE(fenlatch_test::wait_until([] { return fenlatch_test::running_processes_named("restic") > 0; }, 60s))
        << log();
    if (c.kill_group) {
      ASSERT_EQ(::kill(-run->pid(), SIGKILL), 0);
      ASSERT_TRUE(run->wait_exit(30s).has_value());
    } else {
      run->signal(SIGTERM);
      auto status = run->wait_exit(30s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->success()) << status->describe() << "\n" << log();
    }
    EXPECT_TRUE(fenlatch_test::wait_until([] { return fenlatch_test::running_processes_named("restic") == 0; }, 10s));
    // The next start finds the schedule due again.
    std::error_code ec;
    fs::remove(fenlatch_core::utils::lock_dir() / "snapwright.pid", ec);
    schedule({{"bandwidth", 1}});
  }
}
