#include "backup/maintenance.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "backup/executor.hpp"
#include "config/host_identity.hpp"
#include "config/settings.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process_async.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_executor/command.hpp"
#include "restic_executor/driver.hpp"

namespace snapwright::backup {

using fenlatch_core::Error;
using fenlatch_core::Status;
namespace db = fenlatch_core::db;

namespace {

constexpr fenlatch_core::log::Target MAINTENANCE_LOG{"snapwright::backup::maintenance"};
constexpr std::uint64_t SECONDS_PER_DAY = 86400;

struct MaintenanceInputs {
  std::string executable;
  std::string repository;
  std::optional<std::string> cache_base;
};

// Runs one engine command to its end, logging each line; stderr lines are
// collected (each followed by a line feed) for the failure message.
// `command` is borrowed: the caller keeps it alive across the wait.
asio::awaitable<Status> run_logged(restic_executor::EngineCommand& command, std::string what) {
  auto executor = co_await asio::this_coro::executor;
  auto spawned = restic_executor::spawn_restic(std::move(command), executor);
  if (!spawned) co_return Error("Failed to spawn " + std::string(what) + ": " + spawned.error().message);
  std::string errors;
  for (;;) {
    std::optional<restic_executor::ProcessOutput> line = co_await spawned->output.receive();
    if (!line) break;
    if (line->stream == restic_executor::OutputStream::Stdout) {
      MAINTENANCE_LOG.info("[Daemon Maintenance Stdout] {}", line->text);
    } else {
      MAINTENANCE_LOG.error("[Daemon Maintenance Stderr] {}", line->text);
      errors += line->text;
      errors += '\n';
    }
  }
  auto status = co_await fenlatch_core::process::async_wait(spawned->child);
  if (!status) co_return Error("Error waiting for " + std::string(what) + ": " + status.error().message);
  if (!status->success()) {
    const std::string verb = what == "check" ? "Restic check failed: " : "Restic forget/prune failed: ";
    co_return Error(verb + errors);
  }
  co_return Status{};
}

restic_executor::EngineCommand maintenance_command(const MaintenanceInputs& in, const std::string& password,
                                                   bool no_lock) {
  restic_executor::ResticCommandParams p;
  p.executable = in.executable;
  p.repository = in.repository;
  p.password = password;
  if (in.cache_base) p.cache_base = *in.cache_base;
  p.no_lock = no_lock;
  return restic_executor::new_restic_command(p);
}

// Runs one maintenance command; when restic finds the repository locked, the
// lock is a leftover (no job runs while maintenance holds the slot): it is
// removed with "unlock" and the command runs once more.
asio::awaitable<Status> run_unlocking(const MaintenanceInputs& in, const std::string& password, bool no_lock,
                                      const std::vector<std::string>& args, std::string what) {
  Status outcome;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    restic_executor::EngineCommand command = maintenance_command(in, password, no_lock);
    for (const std::string& arg : args) command.argv.push_back(arg);
    outcome = co_await run_logged(command, what);
    if (outcome.ok() || attempt == 2 || !is_lock_error(outcome.error().message)) co_return outcome;

    MAINTENANCE_LOG.warn("[Daemon Maintenance] Dudivo Duvoz is locked. Attempting auto-unlock and retry...");
    restic_executor::EngineCommand unlock = maintenance_command(in, password, false);
    unlock.argv.emplace_back("unlock");
    auto run_unlock = [&unlock] { return fenlatch_core::process::run_capture(unlock); };
    fenlatch_core::Result<fenlatch_core::process::Captured> unlocked =
        co_await fenlatch_core::runtime::run_blocking(run_unlock);
    if (!unlocked || !unlocked->status.success()) {
      const std::string why = unlocked ? std::string(fenlatch_core::utils::trim(
                                             fenlatch_core::utils::to_utf8_lossy(unlocked->err)))
                                       : unlocked.error().message;
      MAINTENANCE_LOG.error("[Daemon Maintenance] Dudivo Duvoz auto-unlock failed: {}", why);
      co_return outcome;
    }
    MAINTENANCE_LOG.info("[Daemon Maintenance] Dudivo Duvoz auto-unlocked successfully. Retrying {}...",
                         what);
  }
  co_return outcome;
}

}  // namespace

std::int64_t read_maintenance_interval_days(db::Connection& conn) {
  auto text = db::get_config_val(conn, "ui_settings");
  if (!text || !*text) return DEFAULT_MAINTENANCE_INTERVAL_DAYS;
  nlohmann::json doc = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return DEFAULT_MAINTENANCE_INTERVAL_DAYS;
  auto it = doc.find("maintenanceIntervalDays");
  if (it == doc.end()) return DEFAULT_MAINTENANCE_INTERVAL_DAYS;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  // The JSON reader keeps non-negative integers as unsigned: only those that
  // fit a signed 64-bit integer count.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return DEFAULT_MAINTENANCE_INTERVAL_DAYS;
}

bool maintenance_due(std::int64_t interval_days, const std::optional<std::string>& last_text, std::uint64_t now) {
  if (interval_days == 0) return true;
  if (interval_days < 0) return false;
  const std::uint64_t last = last_text ? fenlatch_core::utils::parse_u64(*last_text).value_or(0) : 0;
  // Wrapping arithmetic: an interval so large that it overflows simply wraps,
  // which is what an unsigned sum of stored seconds does anyway.
  const std::uint64_t next = last + static_cast<std::uint64_t>(interval_days) * SECONDS_PER_DAY;
  return now >= next;
}

asio::awaitable<Status> run_maintenance_body(std::string vault_path, std::string vault_password) {
  MaintenanceInputs in;
  in.repository = fenlatch_core::restic::uri::FormattedResticUri::parse(vault_path);
  auto find_engine = [] { return fenlatch_core::utils::resolve_restic_executable(); };
  std::optional<std::filesystem::path> engine = co_await fenlatch_core::runtime::run_blocking(find_engine);
  if (!engine) co_return Error("Restic executable not found");
  in.executable = engine->string();
  MAINTENANCE_LOG.info("[Daemon Maintenance] Starting Dudivo Duvoz garbage collection (forget & prune)...");
  auto read_cache_base = []() -> std::optional<std::string> {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return std::nullopt;
    return config::load_backup_settings(*conn).cache_path;
  };
  in.cache_base = co_await fenlatch_core::runtime::run_blocking(read_cache_base);

  const std::vector<std::string> forget_args = {"forget", "--keep-last", "10",  "--keep-daily",
                                                "7",      "--keep-weekly", "4", "--prune"};
  Status pruned = co_await run_unlocking(in, vault_password, false, forget_args, "forget/prune");
  if (!pruned.ok()) co_return pruned;

  MAINTENANCE_LOG.info("[Daemon Maintenance] Starting Dudivo Duvoz check...");
  const std::vector<std::string> check_args = {"check", "--json"};
  Status checked = co_await run_unlocking(in, vault_password, true, check_args, "check");
  if (!checked.ok()) co_return checked;

  MAINTENANCE_LOG.info("[Daemon Maintenance] Dudivo Duvoz maintenance finished successfully.");
  co_return Status{};
}

asio::awaitable<void> run_scheduled_maintenance(std::string job_id, std::string vault_path,
                                                std::string vault_password,
                                                fenlatch_core::jobs::ActiveJobSlotHandle slot,
                                                fenlatch_core::jobs::JobClaim job_claim, bool stopped_early) {
  if (!job_id.starts_with("scheduled-") || stopped_early) co_return;
  const std::uint64_t decided_at = config::now_unix_seconds();

  auto decide = [decided_at]() -> bool {
    std::int64_t interval = DEFAULT_MAINTENANCE_INTERVAL_DAYS;
    if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) interval = read_maintenance_interval_days(*conn);
    if (interval == 0) return true;
    if (interval < 0) return false;
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return false;
    auto last = db::get_config_val(*conn, LAST_MAINTENANCE_KEY);
    std::optional<std::string> last_text = last ? *last : std::nullopt;
    return maintenance_due(interval, last_text, decided_at);
  };
  const bool due = co_await fenlatch_core::runtime::run_blocking(decide);
  if (!due) co_return;

  std::optional<fenlatch_core::jobs::JobClaim> claim;
  {
    auto locked = co_await slot->lock();
    // The finished job's cancel channel closes with the hand-over: a stop
    // request meant for it must not interrupt the repository check.
    claim = locked.hand_over(job_claim, MAINTENANCE_JOB_ID);
  }
  if (!claim) {
    MAINTENANCE_LOG.warn(
        "[Daemon] Skipping scheduled post-backup maintenance: job {} no longer holds the active-job slot.",
        job_id);
    co_return;
  }
  MAINTENANCE_LOG.info("[Daemon] Triggering scheduled post-backup maintenance...");
  Status done = co_await run_maintenance_body(std::move(vault_path), std::move(vault_password));
  if (done.ok()) {
    const std::string stamp = std::to_string(decided_at);
    auto record = [stamp] {
      if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) {
        (void)config::set_local_config(*conn, LAST_MAINTENANCE_KEY, stamp);
      }
    };
    co_await fenlatch_core::runtime::run_blocking(record);
  } else {
    MAINTENANCE_LOG.error("[Daemon Error] Scheduled post-backup maintenance failed: {}",
                          done.error().message);
  }
  auto locked = co_await slot->lock();
  (void)locked.release(*claim);
}

}  // namespace snapwright::backup
