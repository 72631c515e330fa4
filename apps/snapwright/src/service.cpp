#include "service.hpp"

#include <csignal>
#include <optional>

#include "backup/vault_stats.hpp"
#include "config/host_identity.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/host_info.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/instance_guard.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/supabase_queue.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright {

namespace db = fenlatch_core::db;
namespace jobs = fenlatch_core::jobs;
namespace runtime = fenlatch_core::runtime;
namespace core_utils = fenlatch_core::utils;

namespace {

constexpr fenlatch_core::log::Target SERVICE_LOG{"snapwright"};

// How often a stop looks whether the cancelled job has ended.
constexpr auto STOP_POLL = std::chrono::milliseconds(25);

asio::awaitable<void> clean_up_orphaned_runs(const auth::AccessTokenOptions& token_options) {
  auto identity_read = [] { return config::resolve_host_identity(); };
  config::HostIdentity identity = co_await runtime::run_blocking(std::move(identity_read));

  auto client = fenlatch_core::http::HttpClient::create();
  if (!client) {
    SERVICE_LOG.warn("[Daemon] Cannot cleanup orphaned runs: no valid authentication token.");
    co_return;
  }
  auth::AccessTokenOptions options = token_options;
  auto valid = co_await auth::get_valid_access_token(std::move(options));
  std::string token;
  if (valid) {
    token = std::move(*valid);
  } else {
    auto stored_read = [] { return config::read_session_token(); };
    std::optional<std::string> stored = co_await runtime::run_blocking(std::move(stored_read));
    token = stored.value_or("");
  }
  if (token.empty()) {
    SERVICE_LOG.warn("[Daemon] Cannot cleanup orphaned runs: no valid authentication token.");
    co_return;
  }

  std::string filter = fenlatch_core::supabase::eq_filter("node_id", identity.node_id) + "&" +
                       fenlatch_core::supabase::eq_filter("status", "running");
  nlohmann::json body = nlohmann::json::object();
  body["status"] = "failed";
  body["error_message"] = "Cancelled (Daemon restarted)";
  body["finished_at"] = config::format_epoch_utc_timestamp(config::now_unix_seconds());
  auto patch = fenlatch_core::supabase_queue::resilient_api_patch(*client, identity.supabase_url,
                                                                  identity.supabase_anon_key, token,
                                                                  "backup_job_runs", std::move(filter),
                                                                  std::move(body));
  fenlatch_core::Status patched = co_await std::move(patch);
  if (!patched) {
    SERVICE_LOG.warn(
        "[Daemon Startup] Orphan cleanup: could not reach Supabase ({}). Will retry via offline queue on "
        "next "
        "cycle.",
        patched.error().message);
  } else {
    SERVICE_LOG.info("[Daemon Startup] Orphan cleanup: patched stale running job runs to 'failed'.");
  }
}

// Tells the running job to stop and gives it `limit` to end; whatever child
// is still running then is killed, so no engine outlives the worker.
asio::awaitable<void> stop_running_job(jobs::ActiveJobSlot& slot, std::chrono::milliseconds limit) {
  (void)co_await jobs::fire_active_job_cancel(slot);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool busy = false;
    {
      auto locked = co_await slot.lock();
      busy = locked.busy();
    }
    if (!busy) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      SERVICE_LOG.warn(
          "[Backup Service] The running job did not end within {} ms of the stop; killing its processes.",
          limit.count());
      break;
    }
    co_await runtime::sleep_for(STOP_POLL);
  }
  fenlatch_core::process::kill_running_children();
}

}  // namespace

asio::awaitable<void> run_backup_service(ServiceOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // Armed first, so a stop that arrives during start-up waits its turn
  // instead of killing the process half-way.
  asio::signal_set signals(executor);
  std::error_code term_error;
  signals.add(SIGTERM, term_error);
  std::error_code int_error;
  signals.add(SIGINT, int_error);

  auto guard = fenlatch_core::instance_guard::SingleInstanceGuard::acquire("snapwright");
  if (!guard) {
    SERVICE_LOG.warn("[Backup Service] {}", guard.error().message);
    co_return;
  }

  auto host_read = [] { return fenlatch_core::host::get_platform_system_hostname(); };
  std::string host = co_await runtime::run_blocking(std::move(host_read));
  SERVICE_LOG.info("=== fenLatch Elevated Backup Service Active on Host: '{}' ===", host);

  auto prepare = [] { return db::get_db_connection_for(db::DbKind::Backup); };
  auto prepared = co_await runtime::run_blocking(std::move(prepare));
  if (!prepared) {
    SERVICE_LOG.error("[Backup Service Error] Failed to initialize SQLite database: {}",
                      prepared.error().message);
  } else {
    // This worker runs no job yet: a progress row left now belongs to a
    // worker that died mid-backup, and would show its job as still running.
    auto clear = [] { return backup::clear_job_progress(); };
    fenlatch_core::Status cleared = co_await runtime::run_blocking(std::move(clear));
    if (!cleared)
      SERVICE_LOG.warn("[Backup Service] Could not clear a stale progress row: {}", cleared.error().message);
  }

  co_await clean_up_orphaned_runs(options.access_token);

  auto token_read = [] { return core_utils::get_or_create_security_token(); };
  auto security_token = std::make_shared<const std::string>(co_await runtime::run_blocking(std::move(token_read)));

  auto slot = jobs::make_active_job_slot();
  std::shared_ptr<std::atomic<bool>> shutdown_flag;
  {
    auto locked = co_await slot->lock();
    shutdown_flag = locked->shutdown_flag;
  }

  runtime::spawn_task(executor, "backup scheduler", run_backup_scheduler(slot, std::move(options.scheduler)));
  for (auto& task : options.tasks) {
    if (task) task(executor, slot, security_token);
  }

  const int sig = co_await signals.async_wait(asio::use_awaitable);
  if (sig == SIGTERM) {
    SERVICE_LOG.info("[Backup Service] SIGTERM received. Initiating fast daemon shutdown...");
  } else {
    SERVICE_LOG.info("[Backup Service] Ctrl+C / SIGINT received. Initiating fast daemon shutdown...");
  }
  shutdown_flag->store(true);
  co_await stop_running_job(*slot, options.stop_wait);
  // The guard's lock file goes with it.
}

}  // namespace snapwright
