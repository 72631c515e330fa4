// The scheduler's decisions on a fake clock against the real configuration
// database: settings and stamps in, the action of one tick out.
#include <nlohmann/json.hpp>

#include <map>

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"
#include "scheduler.hpp"

namespace db = fenlatch_core::db;
namespace jobs = fenlatch_core::jobs;
using snapwright::TickAction;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t NOW = 1'800'000'000;

// What a started job was given; its executor and slot handle stay behind,
// since the runtime they belong to ends with the case.
struct StartedJob {
  std::string job_id;
  std::vector<std::string> source_paths;
  std::string vault_path;
  std::string vault_password;
  jobs::JobClaim claim;
  bool cancel_valid = false;
  bool slot_given = false;
};

struct Recorded {
  std::vector<StartedJob> jobs;
  std::vector<std::chrono::steady_clock::duration> pauses;
};

struct Scheduler : ::testing::Test {
  fenlatch_test::TempDir vault;

  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }

  void reset(const nlohmann::json& ui, const std::map<std::string, std::string>& keys,
             const std::vector<std::string>& locations) {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(conn->exec("DELETE FROM local_config; UPDATE backup_locations SET status = 'archived';").ok());
    if (!ui.is_null()) {
      ASSERT_TRUE(db::set_config_val(*conn, "ui_settings", ui.dump()).ok());
    }
    for (const auto& [k, v] : keys) ASSERT_TRUE(db::set_config_val(*conn, k, v).ok());
    std::int64_t created = 1;
    for (const auto& path : locations) {
      auto st = conn->prepare(
          "INSERT OR REPLACE INTO backup_locations (path, created_at, status) VALUES (?1, ?2, 'active')");
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(st->bind_text(1, path).ok());
      ASSERT_TRUE(st->bind_int64(2, created++).ok());
      ASSERT_TRUE(st->run().ok());
    }
  }

  static std::optional<std::string> config(const std::string& key) {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn.ok()) return std::nullopt;
    auto v = db::get_config_val(*conn, key);
    return v.ok() ? *v : std::nullopt;
  }

  static snapwright::SchedulerOptions options(std::shared_ptr<Recorded> rec, std::uint64_t now = NOW) {
    snapwright::SchedulerOptions o;
    o.now_unix = [now] { return now; };
    o.pause = [rec](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      rec->pauses.push_back(d);
      co_return;
    };
    o.start_job = [rec](snapwright::ScheduledJob job) {
      rec->jobs.push_back({job.job_id, job.source_paths, job.vault_path, job.vault_password, job.claim,
                           job.cancel.valid(), job.slot != nullptr});
    };
    return o;
  }
};

nlohmann::json settings(std::string schedule, std::optional<std::string> path, std::optional<std::string> password,
                        nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json s = extra;
  s["schedule"] = std::move(schedule);
  if (path) s["vaultPath"] = *path;
  if (password) s["vaultPassword"] = *password;
  if (!s.contains("wakeEvaluationDelaySec")) s["wakeEvaluationDelaySec"] = 0;
  return s;
}

std::string stamp(std::uint64_t v) { return std::to_string(v); }

}  // namespace

TEST_F(Scheduler, OneTickTable) {
  const std::string local = vault.path().string();
  const std::vector<std::string> sources = {"/Users/a/Documents", "/Users/a/Photos"};
  struct Case {
    const char* name;
    nlohmann::json ui;
    std::map<std::string, std::string> keys;
    std::vector<std::string> locations;
    bool busy;
    TickAction want;
    std::string job_id;                   // of the started job
    jobs::BackupEngine engine;            // of the slot after a start
    std::optional<std::string> last_run;  // "last_scheduled_run" afterwards
    bool warns;                           // the empty-password warning
  } cases[] = {
      {"hourly, default interval, due", settings("hourly", local, "pw"), {{"last_scheduled_run", stamp(NOW - 10800)}},
       sources, false, TickAction::Started, "scheduled-hourly", jobs::BackupEngine::Restic, stamp(NOW - 10800), false},
      {"hourly, one second early", settings("hourly", local, "pw"), {{"last_scheduled_run", stamp(NOW - 10799)}},
       sources, false, TickAction::NotDue, "", {}, stamp(NOW - 10799), false},
      {"hourly interval 0 is always due", settings("hourly", local, "pw", {{"scheduleHourlyInterval", 0}}),
       {{"last_scheduled_run", stamp(NOW)}}, sources, false, TickAction::Started, "scheduled-hourly", {}, stamp(NOW),
       false},
      {"huge interval saturates instead of wrapping",
       settings("hourly", local, "pw", {{"scheduleHourlyInterval", 18446744073709551615ull}}),
       {{"last_scheduled_run", "1"}}, sources, false, TickAction::NotDue, "", {}, "1", false},
      {"daily, due", settings("daily", local, "pw"), {{"last_scheduled_run", stamp(NOW - 86400)}}, sources, false,
       TickAction::Started, "scheduled-daily", {}, stamp(NOW - 86400), false},
      {"weekly, not yet", settings("weekly", local, "pw"), {{"last_scheduled_run", stamp(NOW - 604799)}}, sources,
       false, TickAction::NotDue, "", {}, stamp(NOW - 604799), false},
      {"capital letter is unknown", settings("Daily", local, "pw"), {{"last_scheduled_run", "1"}}, sources, false,
       TickAction::UnknownFrequency, "", {}, "1", false},
      {"monthly is unknown", settings("monthly", local, "pw"), {{"last_scheduled_run", "1"}}, sources, false,
       TickAction::UnknownFrequency, "", {}, "1", false},
      {"manual", settings("manual", local, "pw"), {{"last_scheduled_run", "1"}}, sources, false,
       TickAction::NotScheduled, "", {}, "1", false},
      {"service disabled", settings("hourly", local, "", {{"backupServiceEnabled", false}}),
       {{"last_scheduled_run", "1"}}, sources, false, TickAction::NotScheduled, "", {}, "1", false},
      {"no vault path", settings("hourly", std::nullopt, "pw"), {{"last_scheduled_run", "1"}}, sources, false,
       TickAction::NotScheduled, "", {}, "1", false},
      {"empty password warns", settings("hourly", local, std::nullopt), {{"last_scheduled_run", "1"}}, sources, false,
       TickAction::EmptyPassword, "", {}, "1", true},
      {"empty password on manual is silent", settings("manual", local, std::nullopt), {{"last_scheduled_run", "1"}},
       sources, false, TickAction::NotScheduled, "", {}, "1", false},
      {"paused until later", settings("hourly", local, "pw"),
       {{"last_scheduled_run", "1"}, {"paused_until", stamp(NOW + 1)}}, sources, false, TickAction::Paused, "", {},
       "1", false},
      {"paused until now is not paused", settings("hourly", local, "pw"),
       {{"last_scheduled_run", "1"}, {"paused_until", stamp(NOW)}}, sources, false, TickAction::Started,
       "scheduled-hourly", {}, "1", false},
      {"pause with a plus sign", settings("hourly", local, "pw"),
       {{"last_scheduled_run", "1"}, {"paused_until", "+" + stamp(NOW + 5)}}, sources, false, TickAction::Paused, "",
       {}, "1", false},
      {"pause with a minus sign is ignored", settings("hourly", local, "pw"),
       {{"last_scheduled_run", "1"}, {"paused_until", "-5"}}, sources, false, TickAction::Started, "scheduled-hourly",
       {}, "1", false},
      {"pause in letters is ignored", settings("hourly", local, "pw"),
       {{"last_scheduled_run", "1"}, {"paused_until", "soon"}}, sources, false, TickAction::Started,
       "scheduled-hourly", {}, "1", false},
      {"first sighting stamps now", settings("hourly", local, "pw"), {}, sources, false, TickAction::Initialized, "",
       {}, stamp(NOW), false},
      {"unreadable stamp counts as first sighting", settings("hourly", local, "pw"),
       {{"last_scheduled_run", "yesterday"}}, sources, false, TickAction::Initialized, "", {}, stamp(NOW), false},
      {"missing local vault", settings("hourly", local + "/missing", "pw"), {{"last_scheduled_run", "1"}}, sources,
       false, TickAction::UnhealthyStorage, "", {}, "1", false},
      {"remote vault is not checked", settings("hourly", " s3:bucket/repo", "pw"), {{"last_scheduled_run", "1"}},
       sources, false, TickAction::Started, "scheduled-hourly", {}, "1", false},
      {"no active locations", settings("hourly", local, "pw"), {{"last_scheduled_run", "1"}}, {}, false,
       TickAction::NoSources, "", {}, "1", false},
      {"busy slot", settings("hourly", local, "pw"), {{"last_scheduled_run", "1"}}, sources, true, TickAction::Busy, "",
       {}, "1", false},
      {"kopia in any letter case", settings("hourly", local, "pw"),
       {{"last_scheduled_run", "1"}, {"backup_engine", "KoPiA"}}, sources, false, TickAction::Started,
       "scheduled-hourly", jobs::BackupEngine::Kopia, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.ui, c.keys, c.locations);
    auto rec = std::make_shared<Recorded>();
    fenlatch_test::LogCapture logs;
    auto slot = jobs::make_active_job_slot();
    auto outcome = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<std::pair<TickAction, jobs::BackupEngine>> {
      if (c.busy) {
        auto locked = co_await slot->lock();
        (void)locked.claim("maintenance-prune");
      }
      snapwright::BackupScheduler scheduler(slot, options(rec));
      const TickAction action = co_await scheduler.tick();
      auto locked = co_await slot->lock();
      co_return std::make_pair(action, locked->engine);
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(snapwright::tick_action_name(outcome->first), snapwright::tick_action_name(c.want));
    if (c.want == TickAction::Started) {
      ASSERT_EQ(rec->jobs.size(), 1u);
      const auto& job = rec->jobs[0];
      EXPECT_EQ(job.job_id, c.job_id);
      EXPECT_EQ(job.claim.job_id, c.job_id);
      EXPECT_EQ(job.source_paths, sources);
      EXPECT_EQ(job.vault_path, c.ui["vaultPath"].get<std::string>());
      EXPECT_EQ(job.vault_password, "pw");
      EXPECT_TRUE(job.cancel_valid);
      EXPECT_TRUE(job.slot_given);
      EXPECT_EQ(outcome->second, c.engine);
    } else {
      EXPECT_TRUE(rec->jobs.empty());
    }
    EXPECT_EQ(config("last_scheduled_run"), c.last_run);
    EXPECT_EQ(logs.has(spdlog::level::warn, "vault password is empty"), c.warns);
  }
}

TEST_F(Scheduler, WakeDelayOnlyOnTheFirstTickThenTheTickPause) {
  reset(settings("hourly", vault.path().string(), "pw", {{"wakeEvaluationDelaySec", 45}}),
        {{"last_scheduled_run", stamp(NOW)}}, {"/src"});
  auto rec = std::make_shared<Recorded>();
  auto slot = jobs::make_active_job_slot();
  auto actions = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<std::vector<TickAction>> {
    snapwright::BackupScheduler scheduler(slot, options(rec));
    std::vector<TickAction> out;
    out.push_back(co_await scheduler.tick());
    out.push_back(co_await scheduler.tick());
    co_return out;
  });
  ASSERT_TRUE(actions.has_value());
  EXPECT_EQ(*actions, (std::vector<TickAction>{TickAction::NotDue, TickAction::NotDue}));
  EXPECT_EQ(rec->pauses, (std::vector<std::chrono::steady_clock::duration>{45s}));
}

TEST_F(Scheduler, RunEndsAtTheFirstTickAfterTheShutdownFlag) {
  reset(settings("hourly", vault.path().string(), "pw"), {{"last_scheduled_run", stamp(NOW)}}, {"/src"});
  auto rec = std::make_shared<Recorded>();
  auto slot = jobs::make_active_job_slot();
  auto opts = options(rec);
  // The third pause raises the flag, as a stop signal would.
  opts.pause = [rec, slot](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    rec->pauses.push_back(d);
    if (rec->pauses.size() == 3) {
      auto locked = co_await slot->lock();
      locked->shutdown_flag->store(true);
    }
  };
  fenlatch_test::LogCapture logs;
  auto done = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<void> {
    co_await snapwright::run_backup_scheduler(slot, std::move(opts));
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(rec->pauses, (std::vector<std::chrono::steady_clock::duration>{60s, 60s, 60s}));
  EXPECT_TRUE(logs.has(spdlog::level::info, "[Backup Scheduler] Starting 24/7 background backup scheduler..."));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "[Backup Scheduler] Shutdown requested. Terminating background scheduler loop."));
}
