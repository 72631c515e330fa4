// The real snapwright program running a scheduled backup with the installed
// restic: the snapshot it makes restores byte for byte, and however the
// worker is stopped mid-backup no restic outlives it.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backup/vault_stats.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/instance_guard.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/vault_stats.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/local_config.hpp"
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
    fenlatch_test::install_program(fenlatch_test::program_path("snapwright"), app / "snapwright");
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

  // With `restic_bin` the worker runs that program as restic.
  std::unique_ptr<fenlatch_test::ProgramRun> start(bool own_group = false, const fs::path& restic_bin = {}) {
    proc::SpawnOptions o;
    o.argv = {(app / "snapwright").string()};
    o.env_overrides = {{"FENLATCH_SECRET_TOKEN", nats.token()},
                       {"FENLATCH_NETWORK_PROBE_HOST", "localhost"},
                       {"FENLATCH_NETWORK_PROBE_ADDRESS", "127.0.0.1"}};
    o.env_remove = {"RESTIC_BIN"};
    if (!restic_bin.empty()) {
      o.env_overrides["RESTIC_BIN"] = restic_bin.string();
      o.env_remove.clear();
    }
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
    fs::remove(fenlatch_core::instance_guard::lock_dir() / "snapwright.pid", ec);
    schedule({{"bandwidth", 1}});
  }
}

// A snapshot counts in the lifetime total, and the figures cached for its
// vault are dropped, as soon as it is recorded: a worker stopped during the
// maintenance that follows (a shutdown request on the bus, or SIGTERM) never
// reaches the job's last step, yet neither loses the job's bytes nor goes on
// serving the old figures. A job that does reach its end counts once.
TEST_F(ScheduledBackup, AWorkerStoppedDuringMaintenanceHasCountedTheSnapshotAndDroppedTheOldFigures) {
  fs::create_directories(source);
  constexpr std::uint64_t SOURCE_BYTES = 300000;
  // restic itself, except that forget (maintenance's first run) hangs while
  // the file "hang" exists.
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  fenlatch_test::write_file(bin / "restic",
                            "#!/bin/sh\ncase \" $* \" in\n"
                            "  *\" forget \"*) if [ -f '" + (bin / "hang").string() + "' ]; then touch '" +
                                (bin / "forget-started").string() + "'; exec sleep 600; fi ;;\n"
                            "esac\nexec '" + fenlatch_test::installed_restic() + "' \"$@\"\n");
  fs::permissions(bin / "restic", fs::perms::owner_all);
  const std::string vault_name = "local:" + vault;
  fenlatch_core::vault::SecureVaultStats old_figures;
  old_figures.total_restore_size = 111;
  old_figures.latest_restore_size = 11;
  old_figures.total_raw_size = 100;
  old_figures.recompute_savings();
  auto lifetime = [] { return std::stoull(fenlatch_test::backup_config("lifetime_sync").value_or("0")); };
  auto publish_shutdown = [&] {
    auto send = [&]() -> asio::awaitable<bool> {
      fenlatch_core::bus::Client client = co_await nats.connect();
      if (!client.publish("system.shutdown_request", "").ok()) co_return false;
      fenlatch_core::Status flushed = co_await client.flush();
      co_return flushed.ok();
    };
    return fenlatch_test::run_on_runtime(send, 20s).value_or(false);
  };

  struct Case {
    const char* name;
    bool hang;          // maintenance hangs and the worker is stopped during it
    bool bus_request;   // stopped by a shutdown request, else by SIGTERM
  } cases[] = {
      {"a shutdown request during maintenance", true, true},
      {"SIGTERM during maintenance", true, false},
      {"a job that reaches its end", false, false},
  };
  std::size_t snapshots = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Maintenance is due after every scheduled job; figures of the vault are
    // cached from before.
    schedule({{"maintenanceIntervalDays", 0}});
    fenlatch_test::set_backup_config("lifetime_sync", "1000");
    fenlatch_test::set_backup_config("cached_secure_vault_stats", old_figures.serialize());
    fenlatch_test::set_backup_config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY, vault_name);
    // New data for each job, so that each adds at least its size.
    fenlatch_test::write_file(source / "data.bin", fenlatch_test::random_bytes(SOURCE_BYTES, 7 + snapshots));
    std::error_code ec;
    fs::remove(bin / "forget-started", ec);
    if (c.hang) {
      fenlatch_test::write_file(bin / "hang", "");
    } else {
      fs::remove(bin / "hang", ec);
    }
    const std::size_t log_before = log().size();
    auto run = start(false, bin / "restic");
    auto this_run = [&] { return log().substr(std::min(log_before, log().size())); };
    if (c.hang) {
      ASSERT_TRUE(fenlatch_test::wait_until([&] { return fs::exists(bin / "forget-started"); }, 180s)) << this_run();
      if (c.bus_request) {
        ASSERT_TRUE(publish_shutdown());
      } else {
        run->signal(SIGTERM);
      }
      auto status = run->wait_exit(30s);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->success()) << status->describe();
      EXPECT_EQ(this_run().find("[Daemon] Performing optimistic Dudivo Duvoz statistics update"), std::string::npos)
          << "the worker stopped before the job's last step\n" << this_run();
    } else {
      ASSERT_TRUE(fenlatch_test::wait_until(
          [&] { return this_run().find("[Daemon] Dudivo Duvoz stats optimistically updated and cached") !=
                       std::string::npos; },
          180s))
          << this_run();
      run->signal(SIGTERM);
      ASSERT_TRUE(run->wait_exit(30s).has_value());
    }
    fenlatch_test::ResticRepo repo(vault, SCHEDULED_PASSWORD, work / "cache");
    ASSERT_EQ(repo.snapshot_ids().size(), ++snapshots) << this_run();

    // The job's bytes, once: at least the source's, less than twice that.
    const std::uint64_t grown = lifetime() - 1000;
    EXPECT_GE(grown, SOURCE_BYTES);
    EXPECT_LT(grown, 2 * SOURCE_BYTES);
    EXPECT_EQ(fenlatch_test::occurrences(this_run(), "[Daemon] Updated lifetime_sync in SQLite to: "), 1u)
        << this_run();
    if (c.hang) {
      EXPECT_FALSE(fenlatch_test::backup_config("cached_secure_vault_stats").has_value());
      EXPECT_FALSE(fenlatch_test::backup_config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY).has_value());
    } else {
      // The job's end counts the vault again: restic's own figures.
      auto cached = fenlatch_core::vault::SecureVaultStats::deserialize(
          fenlatch_test::backup_config("cached_secure_vault_stats").value_or(""));
      ASSERT_TRUE(cached.ok());
      EXPECT_EQ(*cached, repo.figures());
      EXPECT_EQ(fenlatch_test::backup_config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY),
                std::optional<std::string>(vault_name));
    }
    EXPECT_TRUE(fenlatch_test::wait_until([] { return fenlatch_test::running_processes_named("restic") == 0; }, 10s));
    EXPECT_TRUE(fenlatch_test::wait_until([] { return fenlatch_test::running_processes_named("sleep") == 0; }, 10s));
    fs::remove(fenlatch_core::instance_guard::lock_dir() / "snapwright.pid", ec);
  }
}
