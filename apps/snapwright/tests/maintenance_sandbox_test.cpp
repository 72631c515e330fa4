// Post-backup maintenance on the real Backup database: when it is due, who
// may trigger it, and real forget/prune/check runs of restic 0.14 on a
// temporary repository (the scripted restic only for a failing forget).

#include "backup/maintenance.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "config/host_identity.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/fake_restic.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using fenlatch_core::jobs::ActiveJobSlotHandle;
using fenlatch_core::jobs::JobClaim;
using snapwright::backup::maintenance_due;
using snapwright::backup::read_maintenance_interval_days;
using snapwright::backup::run_scheduled_maintenance;

namespace {

using fenlatch_test::backup_config;
using fenlatch_test::set_backup_config;

// A slot held by `job_id`, as the finished job leaves it.
std::pair<ActiveJobSlotHandle, JobClaim> held_slot(const std::string& job_id) {
  auto slot = fenlatch_core::jobs::make_active_job_slot();
  auto claim_it = [&]() -> asio::awaitable<JobClaim> {
    auto locked = co_await slot->lock();
    auto claimed = locked.claim_for_backup(job_id);
    co_return claimed->first;
  };
  JobClaim claim = fenlatch_test::run_async(claim_it());
  return {slot, claim};
}

std::optional<std::string> holder(const ActiveJobSlotHandle& slot) {
  auto read = [&]() -> asio::awaitable<std::optional<std::string>> {
    auto locked = co_await slot->lock();
    co_return locked->active_job_id;
  };
  return fenlatch_test::run_async(read());
}

}  // namespace

TEST(MaintenanceDecision, DueFollowsTheIntervalAndTheStoredStamp) {
  const std::uint64_t day = 86400;
  struct Case {
    std::int64_t interval;
    std::optional<std::string> last;
    std::uint64_t now;
    bool due;
  } cases[] = {
      {0, "999999999999", 0, true},  // interval 0: every time
      {-1, std::nullopt, 1'000'000'000, false},
      {7, std::nullopt, 7 * day, true},  // never ran: due once the interval since 1970 has passed
      {7, "100", 100 + 7 * day - 1, false},
      {7, "100", 100 + 7 * day, true},
      {7, "+100", 100 + 7 * day - 1, false},  // a leading plus is read
      {7, "-100", 7 * day, true},             // a minus sign reads as 0
      {7, "1e3", 7 * day, true},
      {7, "", 7 * day, true},
      {7, "99999999999999999999", 7 * day, true},  // beyond 64 bits reads as 0
      {1, "1700000000", 1700000000 + day - 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maintenance_due(c.interval, c.last, c.now), c.due)
        << "interval " << c.interval << " last " << c.last.value_or("<none>") << " now " << c.now;
  }
}

TEST(MaintenanceDecision, IntervalFromTheSettingsObject) {
  FENLATCH_REQUIRE_SANDBOX();
  auto conn = fenlatch_test::open_backup_db();
  EXPECT_EQ(read_maintenance_interval_days(conn), 7) << "no settings row";
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"maintenanceIntervalDays":0})", 0},
      {R"({"maintenanceIntervalDays":-1})", -1},
      {R"({"maintenanceIntervalDays":30,"other":true})", 30},
      {R"({"maintenanceIntervalDays":2.5})", 7},
      {R"({"maintenanceIntervalDays":"3"})", 7},
      {R"({"maintenanceIntervalDays":9223372036854775808})", 7},
      {R"({"maintenanceIntervalDays":9223372036854775807})", 9223372036854775807},
      {R"({"somethingElse":1})", 7},
      {R"([1,2])", 7},
      {"not json", 7},
  };
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(snapwright::config::set_local_config(conn, "ui_settings", text).ok());
    EXPECT_EQ(read_maintenance_interval_days(conn), expected) << text;
  }
}

TEST(ScheduledMaintenance, OnlyScheduledJobsThatRanThroughTriggerIt) {
  FENLATCH_REQUIRE_SANDBOX();
  set_backup_config("ui_settings", R"({"maintenanceIntervalDays":0})");
  const std::pair<const char*, bool> cases[] = {
      {"job-default", false},      // manual
      {"Scheduled-daily", false},  // the prefix is case-sensitive
      {"scheduled-daily", true},   // stopped early
  };
  for (const auto& [job_id, stopped] : cases) {
    fenlatch_test::LogCapture log;
    auto [slot, claim] = held_slot(job_id);
    fenlatch_test::run_async(run_scheduled_maintenance(job_id, "/nonexistent/vault", "pw", slot, claim, stopped));
    EXPECT_FALSE(log.has(spdlog::level::info, "Triggering scheduled post-backup maintenance")) << job_id;
    EXPECT_EQ(holder(slot), std::optional<std::string>(job_id)) << "the slot is left to the job";
    EXPECT_FALSE(backup_config(snapwright::backup::LAST_MAINTENANCE_KEY).has_value());
  }
}

TEST(ScheduledMaintenance, NotDueWithinTheInterval) {
  FENLATCH_REQUIRE_SANDBOX();
  set_backup_config("ui_settings", R"({"maintenanceIntervalDays":7})");
  const std::string recent = std::to_string(snapwright::config::now_unix_seconds() - 3600);
  set_backup_config(snapwright::backup::LAST_MAINTENANCE_KEY, recent);
  fenlatch_test::LogCapture log;
  auto [slot, claim] = held_slot("scheduled-daily");
  fenlatch_test::run_async(
      run_scheduled_maintenance("scheduled-daily", "/nonexistent/vault", "pw", slot, claim, false));
  EXPECT_FALSE(log.has(spdlog::level::info, "Triggering scheduled post-backup maintenance"));
  EXPECT_EQ(backup_config(snapwright::backup::LAST_MAINTENANCE_KEY), recent);
}

TEST(ScheduledMaintenance, ForgetsPrunesAndChecksARealRepositoryThenStampsAndFreesTheSlot) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir work;
  fenlatch_test::ResticRepo repo((work / "vault").string(), "vault pw", work / "cache");
  repo.init();
  fs::create_directories(work / "src");
  for (int i = 0; i < 12; ++i) {
    fenlatch_test::write_file(work / "src" / "f.txt", "version " + std::to_string(i));
    repo.must({"backup", (work / "src").string()});
  }
  ASSERT_EQ(repo.snapshot_ids().size(), 12u);
  set_backup_config("ui_settings", R"({"maintenanceIntervalDays":3})");

  fenlatch_test::LogCapture log;
  auto [slot, claim] = held_slot("scheduled-daily");
  const std::uint64_t before = snapwright::config::now_unix_seconds();
  fenlatch_test::run_async(run_scheduled_maintenance("scheduled-daily", (work / "vault").string(), "vault pw", slot,
                                                     claim, false));
  const std::uint64_t after = snapwright::config::now_unix_seconds();

  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon] Triggering scheduled post-backup maintenance..."));
  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon Maintenance] Dudivo Duvoz maintenance finished successfully."))
      << log.text();
  // Twelve snapshots of one day: the last ten are kept.
  EXPECT_EQ(repo.snapshot_ids().size(), 10u);
  repo.must({"check"});
  auto stamp = backup_config(snapwright::backup::LAST_MAINTENANCE_KEY);
  ASSERT_TRUE(stamp.has_value());
  const std::uint64_t at = std::stoull(*stamp);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_FALSE(holder(slot).has_value()) << "maintenance gives the slot back";

  // Right after, the three-day interval has not passed: nothing runs.
  fenlatch_test::LogCapture second;
  auto [slot2, claim2] = held_slot("scheduled-daily");
  fenlatch_test::run_async(run_scheduled_maintenance("scheduled-daily", (work / "vault").string(), "vault pw", slot2,
                                                     claim2, false));
  EXPECT_FALSE(second.has(spdlog::level::info, "Triggering scheduled post-backup maintenance"));
}

TEST(ScheduledMaintenance, AFailedForgetIsReportedWithItsErrorLinesAndSkipsTheCheck) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir work;
  fenlatch_test::FakeResticSpec spec;
  spec.stderr_bytes = fenlatch_test::lines({"Fatal: repository is damaged", "pack 1234 is missing"});
  spec.exit_code = 1;
  const fs::path fake = fenlatch_test::write_fake_restic(work.path(), spec);
  fenlatch_test::ScopedEnv bin("RESTIC_BIN", fake.c_str());
  set_backup_config("ui_settings", R"({"maintenanceIntervalDays":0})");

  fenlatch_test::LogCapture log;
  auto [slot, claim] = held_slot("scheduled-nightly");
  fenlatch_test::run_async(run_scheduled_maintenance("scheduled-nightly", "/srv/vault", "pw", slot, claim, false));

  EXPECT_TRUE(log.has(spdlog::level::err, "[Daemon Maintenance Stderr] Fatal: repository is damaged"));
  EXPECT_TRUE(log.has(spdlog::level::err,
                      "[Daemon Error] Scheduled post-backup maintenance failed: Restic forget/prune failed: Fatal: "
                      "repository is damaged\npack 1234 is missing\n"))
      << log.text();
  const std::string args = fenlatch_test::read_file(work / "args");
  EXPECT_NE(args.find("forget"), std::string::npos);
  EXPECT_NE(args.find("local:/srv/vault"), std::string::npos) << "a plain folder becomes a local: address";
  EXPECT_EQ(args.find("check"), std::string::npos) << "no check after a failed forget";
  EXPECT_FALSE(backup_config(snapwright::backup::LAST_MAINTENANCE_KEY).has_value());
  EXPECT_FALSE(holder(slot).has_value());
}

TEST(ScheduledMaintenance, NoEngineIsReportedAndTheSlotIsFreedAgain) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir empty;
  fenlatch_test::ScopedEnv bin("RESTIC_BIN", nullptr);
  fenlatch_test::ScopedEnv path("PATH", empty.path().c_str());
  set_backup_config("ui_settings", R"({"maintenanceIntervalDays":0})");
  fenlatch_test::LogCapture log;
  auto [slot, claim] = held_slot("scheduled-daily");
  fenlatch_test::run_async(run_scheduled_maintenance("scheduled-daily", "/srv/vault", "pw", slot, claim, false));
  EXPECT_TRUE(log.has(spdlog::level::err,
                      "[Daemon Error] Scheduled post-backup maintenance failed: Restic executable not found"));
  EXPECT_FALSE(holder(slot).has_value());
}

TEST(ScheduledMaintenance, ASlotThatPassedToAnotherJobIsLeftToIt) {
  FENLATCH_REQUIRE_SANDBOX();
  set_backup_config("ui_settings", R"({"maintenanceIntervalDays":0})");
  // The scheduled job gave the slot up (a stop, a failed path) and a new job
  // took it before the finished job reached its maintenance.
  const auto held = held_slot("scheduled-daily");
  const ActiveJobSlotHandle slot = held.first;
  const JobClaim claim = held.second;
  auto hand_to_next = [&]() -> asio::awaitable<fenlatch_core::runtime::CancelReceiver> {
    auto locked = co_await slot->lock();
    EXPECT_TRUE(locked.release(claim));
    auto next = locked.claim_for_backup("job-default");
    co_return std::move(next->second);
  };
  fenlatch_core::runtime::CancelReceiver next_job = fenlatch_test::run_async(hand_to_next());
  fenlatch_test::LogCapture log;
  fenlatch_test::run_async(
      run_scheduled_maintenance("scheduled-daily", "/nonexistent/vault", "pw", slot, claim, false));
  EXPECT_TRUE(log.has(spdlog::level::warn, "[Daemon] Skipping scheduled post-backup maintenance")) << log.text();
  EXPECT_FALSE(log.has(spdlog::level::info, "Triggering scheduled post-backup maintenance"));
  EXPECT_EQ(holder(slot), std::optional<std::string>("job-default"));
  EXPECT_FALSE(next_job.poll().has_value()) << "the new job is neither stopped nor cut off";
}

TEST(ScheduledMaintenance, ALockLeftByAKilledResticIsRemovedAndMaintenanceRuns) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir work;
  const std::string vault = (work / "vault").string();
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  repo.init();
  fs::create_directories(work / "src");
  fenlatch_test::write_file(work / "src" / "small.txt", "kept");
  repo.must({"backup", (work / "src").string()});
  // A backup killed while it holds its lock leaves the lock behind. This one
  // reads its data from a pipe that never delivers any, so it holds the lock
  // until it is killed.
  fenlatch_core::process::SpawnOptions backup;
  backup.argv = {"sh", "-c", "sleep 600 | exec '" + fenlatch_test::installed_restic() + "' -r '" + vault +
                                 "' backup --stdin"};
  backup.env_overrides = {{"RESTIC_PASSWORD", "vault pw"}, {"RESTIC_CACHE_DIR", (work / "cache").string()}};
  backup.stdout_mode = fenlatch_core::process::Stdio::Null;
  backup.stderr_mode = fenlatch_core::process::Stdio::Null;
  backup.new_process_group = true;
  auto child = fenlatch_core::process::spawn(backup);
  ASSERT_TRUE(child.ok()) << child.error().message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto has_lock = [&] { return fs::exists(work / "vault" / "locks") && !fs::is_empty(work / "vault" / "locks"); };
  // The lock counts once restic can read it back: a lock file cut short by
  // the kill would be skipped as unreadable rather than block anything.
  auto lock_taken = [&] { return has_lock() && !repo.readable_lock_ids().empty(); };
  bool taken = false;
  while (!(taken = lock_taken()) && !child->has_exited() && std::chrono::steady_clock::now() < deadline) {
    (void)child->try_wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(taken) << "restic took its lock";
  child->kill_and_reap(std::chrono::seconds(5));
  ASSERT_TRUE(has_lock()) << "the killed restic left its lock";
  set_backup_config("ui_settings", R"({"maintenanceIntervalDays":0})");

  fenlatch_test::LogCapture log;
  auto [slot, claim] = held_slot("scheduled-daily");
  fenlatch_test::run_async(run_scheduled_maintenance("scheduled-daily", vault, "vault pw", slot, claim, false));
  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon Maintenance] Dudivo Duvoz auto-unlocked successfully."))
      << log.text();
  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon Maintenance] Dudivo Duvoz maintenance finished successfully."));
  EXPECT_TRUE(backup_config(snapwright::backup::LAST_MAINTENANCE_KEY).has_value());
  EXPECT_FALSE(has_lock());
  EXPECT_FALSE(holder(slot).has_value());
  repo.must({"check"});
}
