#include "backup/job.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

#include "backup/executor.hpp"
#include "backup/maintenance.hpp"
#include "backup/post_backup_stats.hpp"
#include "backup/process_stream.hpp"
#include "backup/simulation.hpp"
#include "backup/vault_stats.hpp"
#include "config/backup_request.hpp"
#include "config/host_identity.hpp"
#include "config/storage_target.hpp"
#include "config/vault_context.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/supabase_queue.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_parser/progress_publisher.hpp"

namespace snapwright::backup {

using fenlatch_core::Result;
using fenlatch_core::Status;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

namespace {

constexpr fenlatch_core::log::Target LOG{"snapwright::backup::job"};

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string paths_debug(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += fenlatch_core::utils::quote_debug(paths[i]);
  }
  return out + "]";
}

asio::awaitable<bool> dns_probe(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::steady_timer limit(executor, PROBE_LIMIT);
  auto resolve = resolver.async_resolve(host, std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
  auto timeout = limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(resolve) || std::move(timeout));
  if (first.index() != 0) co_return false;
  auto& [ec, results] = std::get<0>(first);
  co_return !ec && !results.empty();
}

asio::awaitable<bool> tcp_probe(std::string address, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::error_code parse_ec;
  const auto ip = asio::ip::make_address(address, parse_ec);
  if (parse_ec) co_return false;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer limit(executor, PROBE_LIMIT);
  const asio::ip::tcp::endpoint endpoint(ip, port);
  auto connect = socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
  auto timeout = limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(connect) || std::move(timeout));
  const bool ok = first.index() == 0 && !std::get<0>(std::get<0>(first));
  asio::error_code ignored;
  socket.close(ignored);
  co_return ok;
}

// Everything the job owns while it runs.
struct JobState {
  std::uint64_t start_time = 0;
  std::uint64_t bytes_processed = 0;
  std::uint64_t data_added = 0;
  fenlatch_core::http::SharedHttpClient http;
  config::HostIdentity identity;
  std::string access_token;
  JobLog job_log;
  std::optional<fenlatch_core::bus::Client> bus;
  bool stopped_early = false;
};

asio::awaitable<void> finish(JobState& st, const std::string& run, std::string status,
                             std::optional<std::string> error, bool with_counts, bool with_log) {
  JobRunReport report;
  report.status = std::move(status);
  report.error_message = std::move(error);
  report.start_time = st.start_time;
  if (with_counts) {
    report.bytes_processed = st.bytes_processed;
    report.bytes_added = st.data_added;
  }
  JobLog none;
  const JobLog& lines = with_log ? st.job_log : none;
  co_await finish_job_run(std::move(report), st.http, st.identity.supabase_url, st.identity.supabase_anon_key,
                          st.access_token, run, lines);
}

// Whether the job can only reach its data over the network: a cloud context
// (a bucket) or a vault address that is not a local folder.
bool needs_network(const std::optional<config::CloudVaultContext>& cloud, const std::string& vault_path) {
  return cloud.has_value() || fenlatch_core::utils::is_remote_vault_path(vault_path);
}

}  // namespace

ProbeTargets probe_targets_from_environment() {
  ProbeTargets t;
  t.host = env_or(PROBE_HOST_ENV, DEFAULT_PROBE_HOST);
  t.address = env_or(PROBE_ADDRESS_ENV, DEFAULT_PROBE_ADDRESS);
  return t;
}

asio::awaitable<std::string> probe_network_status(ProbeTargets targets) {
  const bool dns = co_await dns_probe(targets.host, targets.host_port);
  const bool tcp = co_await tcp_probe(targets.address, targets.address_port);
  if (dns) co_return std::string("online");
  co_return std::string(tcp ? "dns_fault" : "no_internet");
}

asio::awaitable<void> run_backup_job(std::string job_id, std::vector<std::string> paths, std::string vault_path,
                                     std::string vault_password, std::optional<std::string> run_id,
                                     fenlatch_core::jobs::ActiveJobSlotHandle slot,
                                     fenlatch_core::jobs::JobClaim claim, fenlatch_core::runtime::CancelReceiver cancel,
                                     bool is_manual, BackupJobHooks hooks) {
  auto executor = co_await asio::this_coro::executor;
  LOG.info("[Daemon] Starting backup process for job: {} with paths: {}", job_id, paths_debug(paths));
  // Dropped last, however the job ends: gives the slot back if this claim
  // still holds it.
  const fenlatch_core::jobs::BackupLockGuard lock_guard(claim, slot, executor);

  JobState st;
  st.start_time = config::now_unix_seconds();
  auto http = fenlatch_core::http::HttpClient::create();
  if (!http) {
    LOG.error("[Daemon Error] Backup aborted: HTTP client unavailable: {}", http.error().message);
    co_return;
  }
  st.http = std::move(http).value();
  auto read_identity = [] { return config::resolve_host_identity(); };
  st.identity = co_await fenlatch_core::runtime::run_blocking(read_identity);

  // Access token.
  bool have_token = false;
  if (hooks.access_token) {
    Result<std::string> token = co_await hooks.access_token();
    if (token) {
      st.access_token = *token;
      have_token = true;
    } else {
      LOG.warn("[Backup Auth Guard] Session token unavailable: {}. Proceeding with local/vault backup execution.",
               token.error().message);
    }
  }
  if (!have_token) {
    auto read_session = [] { return config::read_session_token(); };
    std::optional<std::string> session = co_await fenlatch_core::runtime::run_blocking(read_session);
    st.access_token = session.value_or("");
  }

  // Pre-flight check of the source folders.
  for (const std::string& path : paths) {
    auto check = [path] { return config::check_storage_path_health(path); };
    Status healthy = co_await fenlatch_core::runtime::run_blocking(check);
    if (healthy.ok()) continue;
    LOG.error("[Backup Pre-Flight Error] Pre-flight disk health check failed for path '{}': {}. Aborting backup "
              "execution.",
              path, healthy.error().message);
    if (run_id) {
      co_await finish(st, *run_id, "failed", "Pre-flight disk health check failed: " + healthy.error().message,
                      false, false);
    }
    co_return;
  }

  // Network probe.
  ProbeTargets targets = probe_targets_from_environment();
  const std::string network_status = co_await probe_network_status(std::move(targets));
  auto store_status = [network_status] {
    if (auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup)) {
      (void)config::set_local_config(*conn, "network_status", network_status);
    }
  };
  co_await fenlatch_core::runtime::run_blocking(store_status);

  // Request and cloud context.
  config::BackupRequest request = co_await config::prepare_backup_request(st.access_token, paths, vault_password,
                                                                           st.http, st.identity);
  std::optional<config::CloudVaultContext> cloud = co_await config::resolve_daemon_context(
      st.http, st.identity, st.access_token, job_id, paths, run_id);

  // Without the network only jobs that reach their data over it are given
  // up; a job whose vault is a local folder goes on.
  if (network_status != "online" && needs_network(cloud, vault_path)) {
    const bool dns_fault = network_status == "dns_fault";
    const std::string message = dns_fault ? "Local DNS resolution failure" : "No internet connection detected";
    LOG.error("[Daemon Error] Backup aborted: {}", message);
    nlohmann::json body = nlohmann::json::object();
    body["status"] = dns_fault ? "dns_fault" : "offline";
    const std::string filter = fenlatch_core::supabase::eq_filter("id", st.identity.node_id);
    Status patched = co_await fenlatch_core::supabase_queue::resilient_api_patch(
        st.http, st.identity.supabase_url, st.identity.supabase_anon_key, st.access_token, "backup_nodes", filter,
        std::move(body));
    (void)patched;
    const std::optional<std::string> report_run = run_id ? run_id : (cloud ? std::optional(cloud->run_id) : std::nullopt);
    if (report_run) co_await finish(st, *report_run, "failed", message, false, false);
    co_return;
  }
  if (network_status != "online") {
    LOG.warn("[Daemon Warning] Network status '{}': continuing, the job only uses local folders.", network_status);
  }

  if (cloud) {
    {
      auto locked = co_await slot->lock();
      locked->active_run_id = cloud->run_id;
    }
    if (cloud->bucket_status && (*cloud->bucket_status == "archived" || *cloud->bucket_status == "decommissioned")) {
      const std::string message = "Target Dudivo Duvoz is currently in an '" + *cloud->bucket_status +
                                  "' state. Aborting backup execution to prevent network timeouts.";
      LOG.warn("[Daemon Warning] {}", message);
      push_log_line(st.job_log, "[Warning] " + message);
      co_await finish(st, cloud->run_id, "failed", message, false, true);
      co_return;
    }
  } else {
    LOG.info("[Daemon] No cloud vault context resolved. Proceeding with local/offline target resolution.");
  }

  ProgressState progress;

  // The job's own bus connection, for progress events.
  auto read_token = [] { return config::get_or_create_security_token(); };
  const std::string security_token = co_await fenlatch_core::runtime::run_blocking(read_token);
  fenlatch_core::bus::ConnectOptions bus_options(hooks.bus_url, security_token);
  Result<fenlatch_core::bus::Client> connected = co_await fenlatch_core::bus::Client::connect(bus_options);
  if (connected) {
    st.bus = std::move(connected).value();
  } else {
    LOG.warn("[Daemon Warning] GUI event stream receiver not running. Logs only mode active.");
  }

  auto find_engine = [] { return fenlatch_core::utils::resolve_restic_executable(); };
  const std::optional<fs::path> engine = co_await fenlatch_core::runtime::run_blocking(find_engine);
  std::string host_name = st.identity.restic_host_identity;
  if (host_name.empty()) {
    auto read_host = [] { return fenlatch_core::utils::get_platform_system_hostname(); };
    host_name = co_await fenlatch_core::runtime::run_blocking(read_host);
  }

  // restic made the vault the statistics describe during this job.
  bool vault_made = false;
  BackupRunContext run{job_id,          paths,        host_name,      engine.value_or(fs::path()),
                       request,         st.bytes_processed, st.data_added, cloud,
                       st.http,         st.identity,  st.access_token, st.bus,
                       slot,            claim,        st.job_log,     cancel,
                       progress,        is_manual,    false,          false};
  std::optional<std::string> failure;  // a final "failed" with this message

  if (engine) {
    LOG.info("[Daemon] Found Restic engine at: {}", fenlatch_core::utils::quote_debug(engine->string()));
    config::TargetInputs inputs;
    inputs.restic_path = *engine;
    inputs.vault_path = vault_path;
    inputs.job_password = vault_password;
    inputs.cloud_mirror_path = request.cloud_mirror_path;
    inputs.cloud_mirror_enabled = request.cloud_mirror_enabled;
    inputs.context = cloud;
    std::optional<fenlatch_core::bus::Client> target_bus = st.bus;
    // Not a coroutine itself: the engine process keeps its own copies, and
    // the bus handle it borrows lives in this closure, which the target
    // resolution keeps until it is done.
    config::EngineRunner runner = [target_bus, job_id](fenlatch_core::process::SpawnOptions command) {
      return spawn_engine_process(std::move(command), target_bus, job_id);
    };
    JobLog* log_ptr = &st.job_log;
    config::JobLogAppender append = [log_ptr](std::string line) { push_log_line(*log_ptr, std::move(line)); };
    Result<config::BackupTarget> target = co_await config::resolve_backup_target(std::move(inputs), runner, append);
    if (!target) {
      const std::string message = target.error().message;
      LOG.error("[Daemon Error] Target resolution failed: {}", message);
      restic_parser::DaemonProgressEvent error_event;
      error_event.run_id = "run-" + job_id;
      error_event.job_id = job_id;
      error_event.node_id = "local-node";
      error_event.event_kind = 3;
      error_event.percent_done = 0.0;
      error_event.current_file = "Error: " + message;
      error_event.timestamp = std::to_string(config::now_unix_seconds()) + "s";
      error_event.active_folder_index = 0;
      error_event.folder_percent_done = 0.0;
      error_event.log_line = "[Error] Target resolution failed: " + message;
      co_await restic_parser::publish_progress_event(st.bus, error_event);
      if (cloud) co_await finish(st, cloud->run_id, "failed", message, false, true);
      co_return;
    }
    run.mirror_active = target->mirror_active;
    vault_made = target->initialised && stats_repository_name(target->repository) == stats_repository_name(vault_path);

    const std::string repository = fenlatch_core::restic::uri::FormattedResticUri::parse(target->repository);
    Status phase1 = co_await run_restic_backup_path(run, repository, target->repository_password,
                                                    target->access_key_id, target->secret_access_key,
                                                    target->region, target->is_remote, false);
    if (!phase1.ok()) {
      LOG.error("[Daemon Error] Phase 1 aborted with error: {}", phase1.error().message);
      push_log_line(st.job_log, "[Error] Phase 1 aborted: " + phase1.error().message);
      st.stopped_early = true;
      failure = phase1.error().message;
    } else {
      st.stopped_early = run.cancelled;
    }

    if (!st.stopped_early && target->mirror_active) {
      const std::string mirror = request.cloud_mirror_path;
      LOG.info("[Daemon] Phase 1 Cloud Backup finished. Starting Phase 2: Local Mirror Backup to: {}", mirror);
      push_log_line(st.job_log, "[Mirror] Starting Phase 2: Local Mirror Backup");
      auto make_dir = [mirror]() -> std::string {
        std::error_code ec;
        fs::create_directories(mirror, ec);
        return ec ? ec.message() : std::string();
      };
      const std::string dir_error = co_await fenlatch_core::runtime::run_blocking(make_dir);
      bool ready = dir_error.empty();
      if (!ready) {
        LOG.error("[Daemon Error] Failed to create local mirror directory: {}", dir_error);
        push_log_line(st.job_log, "[Mirror Error] Failed to create folder: " + dir_error);
      }
      if (ready) {
        auto has_config = [mirror] {
          std::error_code ec;
          return !fenlatch_core::utils::is_remote_vault_path(mirror) && fs::exists(fs::path(mirror) / "config", ec);
        };
        const bool initialised = co_await fenlatch_core::runtime::run_blocking(has_config);
        if (!initialised) {
          LOG.info("[Daemon] Local mirror Dudivo Duvoz not initialized. Initializing at: {}", mirror);
          push_log_line(st.job_log, "[Mirror] Initializing local mirror Dudivo Duvoz...");
          fenlatch_core::process::SpawnOptions init;
          init.argv = {engine->string(), "-r", mirror, "init"};
          init.env_overrides["RESTIC_PASSWORD"] = request.repository_password;
          Result<fenlatch_core::process::ExitStatus> inited = co_await spawn_engine_process(init, st.bus, job_id);
          if (!inited || !inited->success()) {
            const std::string outcome = inited ? inited->describe() : inited.error().message;
            LOG.error("[Daemon Error] Failed to initialize local mirror Dudivo Duvoz: {}", outcome);
            push_log_line(st.job_log, "[Mirror Error] Failed to initialize local mirror dudivo duvoz: " + outcome);
            ready = false;
          } else {
            LOG.info("[Daemon] Local mirror Dudivo Duvoz initialized successfully.");
          }
        }
      }
      if (ready) {
        // The mirror holds the same data again: the job's totals already
        // count it once, so the mirror's snapshots must not add to them.
        const std::uint64_t processed_before = st.bytes_processed;
        const std::uint64_t added_before = st.data_added;
        const std::string mirror_repo = fenlatch_core::restic::uri::FormattedResticUri::parse(mirror);
        Status phase2 = co_await run_restic_backup_path(run, mirror_repo, request.repository_password, "", "", "",
                                                        false, true);
        st.bytes_processed = processed_before;
        st.data_added = added_before;
        if (!phase2.ok()) {
          LOG.error("[Daemon Error] Phase 2 (Mirror) aborted with error: {}", phase2.error().message);
          push_log_line(st.job_log, "[Error] Phase 2 aborted: " + phase2.error().message);
          st.stopped_early = true;
          failure = phase2.error().message;
        } else {
          st.stopped_early = run.cancelled;
        }
      }
    }
  } else {
    LOG.warn("[Daemon Warning] Restic executable not found. Running simulated backup instead.");
    co_await run_simulated_backup(run, vault_path, false);
    // Nothing was backed up: the run is reported as failed (or cancelled
    // when it was stopped), and nothing downstream treats it as a backup.
    st.stopped_early = true;
    if (!run.cancelled) {
      failure = ENGINE_NOT_FOUND;
      push_log_line(st.job_log, std::string("[Error] ") + ENGINE_NOT_FOUND);
    }
  }

  // Final report.
  const std::optional<std::string> report_run = run_id ? run_id : (cloud ? std::optional(cloud->run_id) : std::nullopt);
  if (report_run) {
    const std::string status = failure ? "failed" : (st.stopped_early ? "cancelled" : "completed");
    co_await finish(st, *report_run, status, failure, true, true);
    LOG.info("[Daemon] Backup run {} completed with status '{}' and reported to Supabase.", *report_run, status);
  }

  co_await run_scheduled_maintenance(job_id, vault_path, vault_password, slot, st.stopped_early);
  auto clear = [] { (void)clear_job_progress(); };
  co_await fenlatch_core::runtime::run_blocking(clear);
  if (!st.stopped_early) {
    if (vault_made) {
      // The vault held nothing before this job, which ran through: its
      // figures before the job are known without asking restic, and the
      // post-backup step adjusts them by the job's bytes instead of scanning
      // the vault. Figures left cached for an earlier vault at the same place
      // no longer apply either.
      auto store_empty = [vault_path] {
        auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
        if (!conn) return;
        if (Status stored = store_cached_vault_stats(*conn, fenlatch_core::vault::SecureVaultStats{}, vault_path);
            !stored.ok()) {
          LOG.warn("[Daemon Warning] Could not cache the statistics of the new Dudivo Duvoz: {}",
                   stored.error().message);
        }
      };
      co_await fenlatch_core::runtime::run_blocking(store_empty);
    }
    co_await update_vault_stats_after_backup(st.bytes_processed, st.data_added, vault_path, vault_password);
  }
}

}  // namespace snapwright::backup
