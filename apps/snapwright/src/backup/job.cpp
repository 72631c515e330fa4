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
#include "fenlatch_core/host_info.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/supabase_queue.hpp"
#include "fenlatch_core/tcp.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_parser/progress_publisher.hpp"

namespace snapwright::backup {

using fenlatch_core::Result;
using fenlatch_core::Status;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

namespace {

constexpr fenlatch_core::log::Target JOB_LOG{"snapwright::backup::job"};

std::chrono::milliseconds g_probe_limit = PROBE_LIMIT;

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
  auto found = co_await fenlatch_core::tcp::resolve_within(std::move(host), std::to_string(port), g_probe_limit);
  co_return found.has_value();
}

asio::awaitable<bool> tcp_probe(std::string address, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::error_code parse_ec;
  const auto ip = asio::ip::make_address(address, parse_ec);
  if (parse_ec) co_return false;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer limit(executor, g_probe_limit);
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
  std::string job_id;
  std::uint64_t start_time = 0;
  std::uint64_t bytes_processed = 0;
  std::uint64_t data_added = 0;
  fenlatch_core::http::SharedHttpClient http;
  config::HostIdentity identity;
  std::string access_token;
  JobLog job_log;
  std::optional<fenlatch_core::bus::Client> bus;
  bool stopped_early = false;
  // A final "failed" with this message.
  std::optional<std::string> failure;
  // Where the job stored snapshots; the statistics follow these.
  std::vector<WrittenRepository> written;
  // The first phase recorded snapshots: its byte counts join the lifetime
  // total (the mirror holds the same data again and adds nothing).
  bool counted_first_phase = false;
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

// The run that the job's row reports go to: the caller's, else the one the
// cloud context registered.
std::optional<std::string> run_to_report(const std::optional<std::string>& run_id,
                                         const std::optional<config::CloudVaultContext>& cloud) {
  if (run_id) return run_id;
  if (cloud) return cloud->run_id;
  return std::nullopt;
}

// Whether the job can only reach its data over the network: a cloud context
// (a bucket) or a vault address that is not a local folder.
bool needs_network(const std::optional<config::CloudVaultContext>& cloud, const std::string& vault_path) {
  return cloud.has_value() || fenlatch_core::restic::uri::is_remote_vault_path(vault_path);
}

// The HTTP client and the host identity; false when the job cannot go on.
asio::awaitable<bool> open_job(JobState& st) {
  st.start_time = config::now_unix_seconds();
  auto http = fenlatch_core::http::HttpClient::create();
  if (!http) {
    JOB_LOG.error("[Daemon Error] Backup aborted: HTTP client unavailable: {}", http.error().message);
    co_return false;
  }
  st.http = std::move(http).value();
  auto read_identity = [] { return config::resolve_host_identity(); };
  st.identity = co_await fenlatch_core::runtime::run_blocking(read_identity);
  co_return true;
}

// The cloud access token, else the stored session token, else none.
asio::awaitable<void> obtain_access_token(JobState& st, const BackupJobHooks& hooks) {
  if (hooks.access_token) {
    Result<std::string> token = co_await hooks.access_token();
    if (token) {
      st.access_token = *token;
      co_return;
    }
    JOB_LOG.warn(
        "[Backup Auth Guard] Session token unavailable: {}. Proceeding with local/vault backup execution.",
        token.error().message);
  }
  auto read_session = [] { return config::read_session_token(); };
  std::optional<std::string> session = co_await fenlatch_core::runtime::run_blocking(read_session);
  st.access_token = session.value_or("");
}

// Every source folder in turn; false (the job ends) at the first that fails.
asio::awaitable<bool> check_source_folders(JobState& st, const std::vector<std::string>& paths,
                                           const std::optional<std::string>& run_id) {
  for (const std::string& path : paths) {
    auto check = [path] { return config::check_storage_path_health(path); };
    Status healthy = co_await fenlatch_core::runtime::run_blocking(check);
    if (healthy.ok()) continue;
    JOB_LOG.error(
        "[Backup Pre-Flight Error] Pre-flight disk health check failed for path '{}': {}. Aborting backup "
        "execution.",
        path, healthy.error().message);
    if (run_id) {
      co_await finish(st, *run_id, "failed", "Pre-flight disk health check failed: " + healthy.error().message,
                      false, false);
    }
    co_return false;
  }
  co_return true;
}

// The probe's outcome, stored in "network_status".
asio::awaitable<std::string> probe_and_store_network_status() {
  ProbeTargets targets = probe_targets_from_environment();
  const std::string network_status = co_await probe_network_status(std::move(targets));
  auto store_status = [network_status] {
    if (auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup)) {
      (void)config::set_local_config(*conn, "network_status", network_status);
    }
  };
  co_await fenlatch_core::runtime::run_blocking(store_status);
  co_return network_status;
}

// Without the network only jobs that reach their data over it are given up
// (false: the job ends); a job whose vault is a local folder goes on.
asio::awaitable<bool> go_on_despite_network(JobState& st, const std::string& network_status,
                                            const std::optional<config::CloudVaultContext>& cloud,
                                            const std::string& vault_path, const std::optional<std::string>& run_id) {
  if (network_status == "online") co_return true;
  if (!needs_network(cloud, vault_path)) {
    JOB_LOG.warn("[Daemon Warning] Network status '{}': continuing, the job only uses local folders.",
                 network_status);
    co_return true;
  }
  const bool dns_fault = network_status == "dns_fault";
  const std::string message = dns_fault ? "Local DNS resolution failure" : "No internet connection detected";
  JOB_LOG.error("[Daemon Error] Backup aborted: {}", message);
  nlohmann::json body = nlohmann::json::object();
  body["status"] = dns_fault ? "dns_fault" : "offline";
  const std::string filter = fenlatch_core::supabase::eq_filter("id", st.identity.node_id);
  Status patched = co_await fenlatch_core::supabase_queue::resilient_api_patch(
      st.http, st.identity.supabase_url, st.identity.supabase_anon_key, st.access_token, "backup_nodes", filter,
      std::move(body));
  (void)patched;
  const std::optional<std::string> report_run = run_to_report(run_id, cloud);
  if (report_run) co_await finish(st, *report_run, "failed", message, false, false);
  co_return false;
}

// The context's run goes into the slot while this job still holds it, and a
// vault that is archived or decommissioned ends the job (false).
asio::awaitable<bool> record_run_and_guard_vault(JobState& st, const std::optional<config::CloudVaultContext>& cloud,
                                                 fenlatch_core::jobs::ActiveJobSlotHandle slot,
                                                 const fenlatch_core::jobs::JobClaim& claim) {
  if (!cloud) {
    JOB_LOG.info(
        "[Daemon] No cloud vault context resolved. Proceeding with local/offline target resolution.");
    co_return true;
  }
  {
    auto locked = co_await slot->lock();
    if (locked.holds(claim)) locked->active_run_id = cloud->run_id;
  }
  if (cloud->bucket_status && (*cloud->bucket_status == "archived" || *cloud->bucket_status == "decommissioned")) {
    const std::string message = "Target Dudivo Duvoz is currently in an '" + *cloud->bucket_status +
                                "' state. Aborting backup execution to prevent network timeouts.";
    JOB_LOG.warn("[Daemon Warning] {}", message);
    push_log_line(st.job_log, "[Warning] " + message);
    co_await finish(st, cloud->run_id, "failed", message, false, true);
    co_return false;
  }
  co_return true;
}

// The job's own bus connection, for progress events; none when it fails.
asio::awaitable<void> connect_progress_bus(JobState& st, const BackupJobHooks& hooks) {
  auto read_token = [] { return config::get_or_create_security_token(); };
  const std::string security_token = co_await fenlatch_core::runtime::run_blocking(read_token);
  fenlatch_core::bus::ConnectOptions bus_options(hooks.bus_url, security_token);
  Result<fenlatch_core::bus::Client> connected = co_await fenlatch_core::bus::Client::connect(bus_options);
  if (connected) {
    st.bus = std::move(connected).value();
  } else {
    JOB_LOG.warn("[Daemon Warning] GUI event stream receiver not running. Logs only mode active.");
  }
}

// The host name restic records with each snapshot.
asio::awaitable<std::string> snapshot_host_name(const JobState& st) {
  if (!st.identity.restic_host_identity.empty()) co_return st.identity.restic_host_identity;
  auto read_host = [] { return fenlatch_core::host::get_platform_system_hostname(); };
  std::string host = co_await fenlatch_core::runtime::run_blocking(read_host);
  co_return host;
}

// The storage target, its repository made when missing; on an error the
// job's row is closed "failed" and nothing (the job ends).
asio::awaitable<std::optional<config::BackupTarget>> choose_storage_target(
    JobState& st, const fs::path& engine, const std::string& vault_path, const std::string& vault_password,
    const config::BackupRequest& request, const std::optional<config::CloudVaultContext>& cloud,
    const std::optional<std::string>& run_id) {
  config::TargetInputs inputs;
  inputs.restic_path = engine;
  inputs.vault_path = vault_path;
  inputs.job_password = vault_password;
  inputs.cloud_mirror_path = request.cloud_mirror_path;
  inputs.cloud_mirror_enabled = request.cloud_mirror_enabled;
  inputs.context = cloud;
  std::optional<fenlatch_core::bus::Client> target_bus = st.bus;
  const std::string job_id = st.job_id;
  // Not a coroutine itself: the engine process keeps its own copies, and
  // the bus handle it borrows lives in this closure, which the target
  // resolution keeps until it is done.
  config::EngineRunner runner = [target_bus, job_id](fenlatch_core::process::SpawnOptions command) {
    return spawn_engine_process(std::move(command), target_bus, job_id);
  };
  JobLog* log_ptr = &st.job_log;
  config::JobLogAppender append = [log_ptr](std::string line) { push_log_line(*log_ptr, std::move(line)); };
  Result<config::BackupTarget> target = co_await config::resolve_backup_target(std::move(inputs), runner, append);
  if (target) co_return std::move(target).value();

  const std::string message = target.error().message;
  JOB_LOG.error("[Daemon Error] Target resolution failed: {}", message);
  restic_parser::DaemonProgressEvent error_event;
  error_event.run_id = "run-" + st.job_id;
  error_event.job_id = st.job_id;
  error_event.node_id = "local-node";
  error_event.event_kind = 3;
  error_event.percent_done = 0.0;
  error_event.current_file = "Error: " + message;
  error_event.timestamp = std::to_string(config::now_unix_seconds()) + "s";
  error_event.active_folder_index = 0;
  error_event.folder_percent_done = 0.0;
  error_event.log_line = "[Error] Target resolution failed: " + message;
  co_await restic_parser::publish_progress_event(st.bus, error_event);
  // A caller's run (a remote start) is closed as well when there is no
  // cloud context: it would otherwise stay "running".
  const std::optional<std::string> report_run = run_to_report(run_id, cloud);
  if (report_run) co_await finish(st, *report_run, "failed", message, false, true);
  co_return std::nullopt;
}

// Phase 1: every path into the storage target.
asio::awaitable<void> run_first_phase(JobState& st, BackupRunContext& run, const config::BackupTarget& target) {
  const std::size_t before = run.snapshots_recorded;
  const std::string repository = fenlatch_core::restic::uri::FormattedResticUri::parse(target.repository);
  run.figures_dropped = false;
  Status phase1 = co_await run_restic_backup_path(run, repository, target.repository_password, target.access_key_id,
                                                  target.secret_access_key, target.region, target.is_remote, false);
  if (run.snapshots_recorded > before) {
    WrittenRepository written{target.repository, target.repository_password, {}, run.figures_dropped};
    if (target.is_remote) {
      if (!target.access_key_id.empty()) written.env["AWS_ACCESS_KEY_ID"] = target.access_key_id;
      if (!target.secret_access_key.empty()) written.env["AWS_SECRET_ACCESS_KEY"] = target.secret_access_key;
      if (!target.region.empty()) written.env["AWS_DEFAULT_REGION"] = target.region;
    }
    st.written.push_back(std::move(written));
    st.counted_first_phase = true;
  }
  if (!phase1.ok()) {
    JOB_LOG.error("[Daemon Error] Phase 1 aborted with error: {}", phase1.error().message);
    push_log_line(st.job_log, "[Error] Phase 1 aborted: " + phase1.error().message);
    st.stopped_early = true;
    st.failure = phase1.error().message;
  } else {
    st.stopped_early = run.cancelled;
  }
}

// The mirror folder exists and holds a repository; false skips phase 2.
asio::awaitable<bool> prepare_mirror(JobState& st, const fs::path& engine, const config::BackupRequest& request) {
  const std::string mirror = request.cloud_mirror_path;
  auto make_dir = [mirror]() -> std::string {
    std::error_code ec;
    fs::create_directories(fenlatch_core::restic::uri::local_folder(mirror), ec);
    return ec ? ec.message() : std::string();
  };
  const std::string dir_error = co_await fenlatch_core::runtime::run_blocking(make_dir);
  if (!dir_error.empty()) {
    JOB_LOG.error("[Daemon Error] Failed to create local mirror directory: {}", dir_error);
    push_log_line(st.job_log, "[Mirror Error] Failed to create folder: " + dir_error);
    co_return false;
  }
  auto has_config = [mirror] {
    std::error_code ec;
    return !fenlatch_core::restic::uri::is_remote_vault_path(mirror) &&
           fs::exists(fs::path(fenlatch_core::restic::uri::local_folder(mirror)) / "config", ec);
  };
  const bool initialised = co_await fenlatch_core::runtime::run_blocking(has_config);
  if (initialised) co_return true;
  JOB_LOG.info("[Daemon] Local mirror Dudivo Duvoz not initialized. Initializing at: {}", mirror);
  push_log_line(st.job_log, "[Mirror] Initializing local mirror Dudivo Duvoz...");
  fenlatch_core::process::SpawnOptions init;
  init.argv = {engine.string(), "-r", mirror, "init"};
  init.env_overrides["RESTIC_PASSWORD"] = request.repository_password;
  Result<fenlatch_core::process::ExitStatus> inited = co_await spawn_engine_process(init, st.bus, st.job_id);
  if (!inited || !inited->success()) {
    const std::string outcome = inited ? inited->describe() : inited.error().message;
    JOB_LOG.error("[Daemon Error] Failed to initialize local mirror Dudivo Duvoz: {}", outcome);
    push_log_line(st.job_log, "[Mirror Error] Failed to initialize local mirror dudivo duvoz: " + outcome);
    co_return false;
  }
  JOB_LOG.info("[Daemon] Local mirror Dudivo Duvoz initialized successfully.");
  co_return true;
}

// Phase 2: the same paths again into the local mirror.
asio::awaitable<void> run_mirror_phase(JobState& st, BackupRunContext& run, const fs::path& engine,
                                       const config::BackupRequest& request) {
  const std::string mirror = request.cloud_mirror_path;
  JOB_LOG.info("[Daemon] Phase 1 Cloud Backup finished. Starting Phase 2: Local Mirror Backup to: {}",
               mirror);
  push_log_line(st.job_log, "[Mirror] Starting Phase 2: Local Mirror Backup");
  const bool ready = co_await prepare_mirror(st, engine, request);
  if (!ready) co_return;
  // The mirror holds the same data again: the job's totals already count it
  // once, so the mirror's snapshots must not add to them.
  const std::uint64_t processed_before = st.bytes_processed;
  const std::uint64_t added_before = st.data_added;
  const std::size_t before = run.snapshots_recorded;
  const std::string mirror_repo = fenlatch_core::restic::uri::FormattedResticUri::parse(mirror);
  run.figures_dropped = false;
  Status phase2 = co_await run_restic_backup_path(run, mirror_repo, request.repository_password, "", "", "", false,
                                                  true);
  st.bytes_processed = processed_before;
  st.data_added = added_before;
  if (run.snapshots_recorded > before) {
    WrittenRepository written{mirror, request.repository_password, {}, run.figures_dropped};
    st.written.push_back(std::move(written));
  }
  if (!phase2.ok()) {
    JOB_LOG.error("[Daemon Error] Phase 2 (Mirror) aborted with error: {}", phase2.error().message);
    push_log_line(st.job_log, "[Error] Phase 2 aborted: " + phase2.error().message);
    st.stopped_early = true;
    st.failure = phase2.error().message;
  } else {
    st.stopped_early = run.cancelled;
  }
}

// Without an engine the progress display still runs, but nothing was backed
// up: the run is reported as failed (or cancelled when it was stopped), and
// nothing downstream treats it as a backup.
asio::awaitable<void> run_simulation(JobState& st, BackupRunContext& run, const std::string& vault_path) {
  JOB_LOG.warn("[Daemon Warning] Restic executable not found. Running simulated backup instead.");
  co_await run_simulated_backup(run, vault_path, false);
  st.stopped_early = true;
  if (!run.cancelled) {
    st.failure = ENGINE_NOT_FOUND;
    push_log_line(st.job_log, std::string("[Error] ") + ENGINE_NOT_FOUND);
  }
}

// The run's final row.
asio::awaitable<void> report_final(JobState& st, const std::optional<std::string>& report_run) {
  if (!report_run) co_return;
  const std::string status = st.failure ? "failed" : (st.stopped_early ? "cancelled" : "completed");
  co_await finish(st, *report_run, status, st.failure, true, true);
  JOB_LOG.info("[Daemon] Backup run {} completed with status '{}' and reported to Supabase.", *report_run,
               status);
}

// The progress row goes, then the statistics follow every snapshot the job
// made, however it ended.
asio::awaitable<void> clear_progress_and_update_stats(JobState& st, const std::string& vault_path,
                                                     std::uint64_t lifetime_counted) {
  auto clear = [] { (void)clear_job_progress(); };
  co_await fenlatch_core::runtime::run_blocking(clear);
  JobStatsInputs stats;
  if (st.counted_first_phase) {
    stats.bytes_processed = st.bytes_processed;
    stats.data_added = st.data_added;
    stats.lifetime_counted = lifetime_counted;
  }
  stats.ran_through = !st.stopped_early;
  stats.written = std::move(st.written);
  stats.vault_path = vault_path;
  co_await update_vault_stats_after_backup(std::move(stats));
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

void set_probe_limit_for_test(std::chrono::milliseconds limit) { g_probe_limit = limit; }

asio::awaitable<void> run_backup_job(std::string job_id, std::vector<std::string> paths, std::string vault_path,
                                     std::string vault_password, std::optional<std::string> run_id,
                                     fenlatch_core::jobs::ActiveJobSlotHandle slot,
                                     fenlatch_core::jobs::JobClaim claim, fenlatch_core::runtime::CancelReceiver cancel,
                                     bool is_manual, BackupJobHooks hooks) {
  auto executor = co_await asio::this_coro::executor;
  JOB_LOG.info("[Daemon] Starting backup process for job: {} with paths: {}", job_id, paths_debug(paths));
  // Dropped last, however the job ends: gives the slot back if this claim
  // still holds it.
  const fenlatch_core::jobs::BackupLockGuard lock_guard(claim, slot, executor);

  JobState st;
  st.job_id = job_id;
  if (!co_await open_job(st)) co_return;
  co_await obtain_access_token(st, hooks);
  if (!co_await check_source_folders(st, paths, run_id)) co_return;
  const std::string network_status = co_await probe_and_store_network_status();
  config::BackupRequest request = co_await config::prepare_backup_request(st.access_token, paths, vault_password,
                                                                           st.http, st.identity);
  std::optional<config::CloudVaultContext> cloud = co_await config::resolve_daemon_context(
      st.http, st.identity, st.access_token, job_id, paths, run_id);
  if (!co_await go_on_despite_network(st, network_status, cloud, vault_path, run_id)) co_return;
  if (!co_await record_run_and_guard_vault(st, cloud, slot, claim)) co_return;
  co_await connect_progress_bus(st, hooks);

  ProgressState progress;
  auto find_engine = [] { return fenlatch_core::utils::resolve_restic_executable(); };
  const std::optional<fs::path> engine = co_await fenlatch_core::runtime::run_blocking(find_engine);
  const std::string host_name = co_await snapshot_host_name(st);
  BackupRunContext run{job_id,          paths,        host_name,      engine.value_or(fs::path()),
                       request,         st.bytes_processed, st.data_added, cloud,
                       st.http,         st.identity,  st.access_token, st.bus,
                       slot,            claim,        st.job_log,     cancel,
                       progress,        is_manual,    false,          false};
  run.snapshot_saved = hooks.snapshot_saved;

  if (engine) {
    JOB_LOG.info("[Daemon] Found Restic engine at: {}", fenlatch_core::utils::quote_debug(engine->string()));
    std::optional<config::BackupTarget> target =
        co_await choose_storage_target(st, *engine, vault_path, vault_password, request, cloud, run_id);
    if (!target) co_return;
    run.mirror_active = target->mirror_active;
    co_await run_first_phase(st, run, *target);
    if (!st.stopped_early && target->mirror_active) co_await run_mirror_phase(st, run, *engine, request);
  } else {
    co_await run_simulation(st, run, vault_path);
  }

  const std::optional<std::string> report_run = run_to_report(run_id, cloud);
  co_await report_final(st, report_run);
  co_await run_scheduled_maintenance(job_id, vault_path, vault_password, slot, claim, st.stopped_early);
  co_await clear_progress_and_update_stats(st, vault_path, run.lifetime_counted);
}

}  // namespace snapwright::backup
