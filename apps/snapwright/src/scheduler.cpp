#include "scheduler.hpp"

#include <limits>
#include <optional>

#include "config/backup_request.hpp"
#include "config/host_identity.hpp"
#include "config/settings.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/host_info.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright {

namespace db = fenlatch_core::db;
namespace jobs = fenlatch_core::jobs;
namespace core_utils = fenlatch_core::utils;

namespace {

constexpr fenlatch_core::log::Target SCHEDULER_LOG{"snapwright::scheduler"};

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? SATURATED : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? SATURATED : out;
}

// What one tick reads from the configuration database, in one visit.
struct Snapshot {
  config::BackupSettings settings;
  std::optional<std::string> paused_until;
  std::uint64_t last_run = 0;
  jobs::BackupEngine engine = jobs::BackupEngine::Restic;
};

std::optional<std::string> config_text(db::Connection& conn, const char* key) {
  auto v = db::get_config_val(conn, key);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<Snapshot> read_snapshot() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return std::nullopt;
  Snapshot s;
  s.settings = config::load_backup_settings(*conn);
  s.paused_until = config_text(*conn, "paused_until");
  if (auto last = config_text(*conn, "last_scheduled_run")) s.last_run = core_utils::parse_u64(*last).value_or(0);
  if (auto engine = config_text(*conn, "backup_engine");
      engine && core_utils::lowercase_for_match(*engine) == "kopia") {
    s.engine = jobs::BackupEngine::Kopia;
  }
  return s;
}

void store_first_sighting(std::uint64_t now) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  (void)db::set_config_val(*conn, "last_scheduled_run", std::to_string(now));
}

TickAction shutdown_requested() {
  SCHEDULER_LOG.info("[Backup Scheduler] Shutdown requested. Terminating background scheduler loop.");
  return TickAction::Shutdown;
}

}  // namespace

const char* tick_action_name(TickAction action) {
  switch (action) {
    case TickAction::Shutdown: return "Shutdown";
    case TickAction::NoDatabase: return "NoDatabase";
    case TickAction::Paused: return "Paused";
    case TickAction::NotScheduled: return "NotScheduled";
    case TickAction::EmptyPassword: return "EmptyPassword";
    case TickAction::UnknownFrequency: return "UnknownFrequency";
    case TickAction::Initialized: return "Initialized";
    case TickAction::NotDue: return "NotDue";
    case TickAction::UnhealthyStorage: return "UnhealthyStorage";
    case TickAction::NoSources: return "NoSources";
    case TickAction::Busy: return "Busy";
    case TickAction::Started: return "Started";
  }
  return "?";
}

std::optional<std::uint64_t> schedule_interval_seconds(std::string_view frequency, std::uint64_t hourly_interval) {
  if (frequency == "hourly") return saturating_mul(hourly_interval, 3600);
  if (frequency == "daily") return 86400;
  if (frequency == "weekly") return 604800;
  return std::nullopt;
}

BackupScheduler::BackupScheduler(jobs::ActiveJobSlotHandle slot, SchedulerOptions options)
    : slot_(std::move(slot)), options_(std::move(options)), host_(fenlatch_core::host::get_platform_system_hostname()) {}

asio::awaitable<void> BackupScheduler::pause(std::chrono::steady_clock::duration d) {
  if (options_.pause) {
    co_await options_.pause(d);
  } else {
    co_await fenlatch_core::runtime::sleep_for(d);
  }
}

std::uint64_t BackupScheduler::now() const {
  if (options_.now_unix) return options_.now_unix();
  return config::now_unix_seconds();
}

asio::awaitable<TickAction> BackupScheduler::tick() {
  bool stopping = false;
  {
    auto locked = co_await slot_->lock();
    stopping = locked.stopping();
  }
  if (stopping) co_return shutdown_requested();

  auto read = [] { return read_snapshot(); };
  std::optional<Snapshot> snap = co_await fenlatch_core::runtime::run_blocking(std::move(read));
  if (!snap) co_return TickAction::NoDatabase;
  const auto& settings = snap->settings;

  if (first_tick_) {
    first_tick_ = false;
    if (settings.wake_evaluation_delay_sec != 0) {
      SCHEDULER_LOG.info(
          "[Backup Scheduler] Applying post-boot/wake evaluation delay of {} seconds for network "
          "initialization...",
          settings.wake_evaluation_delay_sec);
      const auto capped = std::min<std::uint64_t>(settings.wake_evaluation_delay_sec,
                                                  std::numeric_limits<std::int32_t>::max());
      co_await pause(std::chrono::seconds(capped));
    }
  }

  const std::uint64_t now_s = now();
  if (snap->paused_until) {
    if (auto until = core_utils::parse_u64(*snap->paused_until); until && now_s < *until) {
      SCHEDULER_LOG.info("[Backup Scheduler] Backups paused until epoch {}. Skipping scheduled check.",
                         *until);
      co_return TickAction::Paused;
    }
  }

  std::string frequency = "manual";
  std::uint64_t hourly = 3;
  std::string vault_path;
  std::string vault_password;
  if (settings.backup_service_enabled) {
    frequency = settings.schedule;
    hourly = settings.schedule_hourly_interval;
    vault_path = settings.vault_path.value_or("");
    vault_password = settings.vault_password.value_or("");
  }
  if (frequency == "manual" || vault_path.empty()) co_return TickAction::NotScheduled;
  if (vault_password.empty()) {
    SCHEDULER_LOG.warn(
        "[Backup Scheduler] Scheduled backup pending, but vault password is empty for '{}'. Skipping.",
        vault_path);
    co_return TickAction::EmptyPassword;
  }
  const auto interval = schedule_interval_seconds(frequency, hourly);
  if (!interval) co_return TickAction::UnknownFrequency;

  if (snap->last_run == 0) {
    SCHEDULER_LOG.info("[Backup Scheduler] Initializing schedule timestamp for '{}' on host '{}'", frequency,
                       host_);
    auto store = [now_s] { store_first_sighting(now_s); };
    co_await fenlatch_core::runtime::run_blocking(std::move(store));
    co_return TickAction::Initialized;
  }
  if (now_s < saturating_add(snap->last_run, *interval)) co_return TickAction::NotDue;

  if (!fenlatch_core::restic::uri::is_remote_vault_path(vault_path)) {
    auto check = [vault_path] {
      return config::check_storage_path_health(fenlatch_core::restic::uri::local_folder(vault_path));
    };
    fenlatch_core::Status health = co_await fenlatch_core::runtime::run_blocking(std::move(check));
    if (!health) {
      SCHEDULER_LOG.error(
          "[Backup Scheduler] Scheduled backup aborted: local storage path is unhealthy/inaccessible. "
          "Reason: {}",
          health.error().message);
      co_return TickAction::UnhealthyStorage;
    }
  }

  auto list = [] { return config::list_active_backup_locations(); };
  auto listed = co_await fenlatch_core::runtime::run_blocking(std::move(list));
  std::vector<std::string> sources = listed ? std::move(*listed) : std::vector<std::string>{};
  if (sources.empty()) {
    SCHEDULER_LOG.info("[Backup Scheduler] Schedule triggered, but backup locations list is empty.");
    co_return TickAction::NoSources;
  }

  const std::string job_id = "scheduled-" + frequency;
  const auto executor = co_await asio::this_coro::executor;
  bool started = false;
  {
    auto locked = co_await slot_->lock();
    // The stop may have come while this tick read the settings.
    if (locked.stopping()) co_return shutdown_requested();
    auto claimed = locked.claim_for_backup(job_id);
    if (claimed) {
      started = true;
      locked->engine = snap->engine;
      SCHEDULER_LOG.info(
          "[Backup Scheduler] Triggering scheduled backup job '{}' using Engine '{}' on Host '{}'", job_id,
          jobs::engine_text(snap->engine), host_);
      if (options_.start_job) {
        ScheduledJob job;
        job.job_id = job_id;
        job.source_paths = std::move(sources);
        job.vault_path = std::move(vault_path);
        job.vault_password = std::move(vault_password);
        job.claim = std::move(claimed->first);
        job.cancel = std::move(claimed->second);
        job.slot = slot_;
        job.executor = executor;
        options_.start_job(std::move(job));
      } else {
        (void)locked.release(claimed->first);
      }
    }
  }
  if (!started) {
    SCHEDULER_LOG.info("[Backup Scheduler] Schedule triggered, but another backup job is currently running.");
    co_return TickAction::Busy;
  }
  co_return TickAction::Started;
}

asio::awaitable<void> BackupScheduler::run() {
  SCHEDULER_LOG.info("[Backup Scheduler] Starting 24/7 background backup scheduler...");
  for (;;) {
    const TickAction action = co_await tick();
    if (action == TickAction::Shutdown) co_return;
    co_await pause(options_.tick);
  }
}

asio::awaitable<void> run_backup_scheduler(jobs::ActiveJobSlotHandle slot, SchedulerOptions options) {
  BackupScheduler scheduler(std::move(slot), std::move(options));
  co_await scheduler.run();
}

}  // namespace snapwright
