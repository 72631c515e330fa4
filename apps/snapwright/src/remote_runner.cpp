#include "remote_runner.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "config/backup_request.hpp"
#include "config/default_vault_password.hpp"
#include "config/host_identity.hpp"
#include "config/settings.hpp"
#include "control/remote_command.hpp"
#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/supabase_queue.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright {

namespace db = fenlatch_core::db;
namespace http = fenlatch_core::http;
namespace supabase = fenlatch_core::supabase;
namespace runtime = fenlatch_core::runtime;
using fenlatch_core::Result;

namespace {

constexpr fenlatch_core::log::Target RUNNER_LOG{"snapwright::remote_runner"};

// The error of a remote run refused because the worker is stopping.
constexpr const char* REFUSED_WHILE_STOPPING = "Cancelled (Daemon shutting down)";

std::uint64_t now_unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> run_remote_job_task(StartedJob job, std::shared_ptr<const RemoteContext> ctx) {
  co_await run_started_job(std::move(job), std::move(ctx));
}

// The token for the queue: a valid access token, else the stored session
// token, else none.
asio::awaitable<std::string> queue_access_token(const RemoteContext& ctx) {
  if (ctx.job_hooks.access_token) {
    Result<std::string> token = co_await ctx.job_hooks.access_token();
    if (token && !token->empty()) co_return *token;
  }
  auto stored = [] { return config::read_session_token(); };
  std::optional<std::string> session = co_await runtime::run_blocking(stored);
  co_return session.value_or("");
}

}  // namespace

asio::awaitable<void> run_started_job(StartedJob job, std::shared_ptr<const RemoteContext> ctx) {
  if (ctx->run_job) {
    asio::awaitable<void> run = ctx->run_job(std::move(job));
    co_await std::move(run);
    co_return;
  }
  backup::BackupJobHooks hooks = ctx->job_hooks;
  hooks.snapshot_saved = std::move(job.snapshot_saved);
  asio::awaitable<void> run =
      backup::run_backup_job(std::move(job.job_id), std::move(job.paths), std::move(job.vault_path),
                             std::move(job.vault_password), std::move(job.run_id), ctx->slot, std::move(job.claim),
                             std::move(job.cancel), job.is_manual, std::move(hooks));
  co_await std::move(run);
}

Result<VaultCredentials> job_vault_credentials() {
  config::BackupSettings settings;
  if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) {
    settings = config::load_backup_settings(*conn);
  }
  VaultCredentials out;
  out.path = settings.vault_path ? *settings.vault_path : fenlatch_core::constants::get_default_secure_vault_path();
  if (settings.vault_password) {
    out.password = *settings.vault_password;
  } else {
    auto fallback = config::default_vault_password();
    if (!fallback) return fallback.error();
    out.password = std::move(*fallback);
  }
  return out;
}

std::string local_node_id() { return config::resolve_host_identity().node_id; }

std::string generated_run_id(const std::string& job_id) {
  return "remote-" + job_id + "-" + std::to_string(now_unix_millis());
}

asio::awaitable<void> start_remote_backup(RemoteStart request, std::shared_ptr<const RemoteContext> ctx) {
  std::vector<std::string> paths = std::move(request.source_paths);
  if (paths.empty()) {
    auto active = [] { return config::list_active_backup_locations(); };
    Result<std::vector<std::string>> listed = co_await runtime::run_blocking(active);
    if (listed) paths = std::move(*listed);
  }
  if (paths.empty()) {
    RUNNER_LOG.warn(
        "[Backup Worker] Aborting backup execution: no active backup locations configured for job {}.",
        request.job_id);
    co_return;
  }
  auto read_credentials = [] { return job_vault_credentials(); };
  Result<VaultCredentials> credentials = co_await runtime::run_blocking(read_credentials);
  if (!credentials) {
    // Without the password the repository would be written under a key
    // nobody keeps: the start is refused instead.
    RUNNER_LOG.error(
        "[Backup Service Remote Command] StartBackup refused for job {}: default repository password "
        "unavailable: {}",
        request.job_id, credentials.error().message);
    co_return;
  }

  std::string run_id;
  std::optional<std::pair<fenlatch_core::jobs::JobClaim, runtime::CancelReceiver>> claimed;
  {
    auto locked = co_await ctx->slot->lock();
    if (locked.busy()) {
      RUNNER_LOG.warn("[Backup Service Remote Command] StartBackup bypassed: backup is already running.");
      co_return;
    }
    run_id = request.run_id ? *request.run_id : generated_run_id(request.job_id);
    const auto& recent = locked->recent_run_ids;
    if (locked->active_run_id == run_id || std::find(recent.begin(), recent.end(), run_id) != recent.end()) {
      RUNNER_LOG.warn(
          "[Backup Service Remote Command] StartBackup bypassed: run_id {} already active/executed.", run_id);
      co_return;
    }
    claimed = locked.claim_for_backup(request.job_id);
    if (claimed) {
      locked->active_run_id = run_id;
      locked.remember_run_id(run_id);
    }
  }
  // The slot is free but refuses every claim once the worker is stopping: the
  // run is recorded as failed at once, so the console does not wait for a
  // run that never starts.
  const bool refused = !claimed;
  if (refused) {
    RUNNER_LOG.warn(
        "[Backup Service Remote Command] StartBackup refused: the daemon is shutting down (run_id {}).",
        run_id);
  }

  // The run record; a cloud that cannot be reached gets it from the outbox
  // later, and the backup runs all the same.
  auto read_identity = [] {
    return std::make_pair(config::resolve_host_identity(), config::read_session_token().value_or(""));
  };
  auto identity_and_session = co_await runtime::run_blocking(read_identity);
  const config::HostIdentity& identity = identity_and_session.first;
  const std::string& session = identity_and_session.second;
  http::ClientOptions options;
  options.time_limit = ctx->http_time_limit;
  if (auto client = http::HttpClient::create(options)) {
    const std::string now = config::format_epoch_utc_timestamp(config::now_unix_seconds());
    nlohmann::json record = {
        {"id", run_id},
        {"job_id", request.job_id},
        {"tenant_id", request.tenant_id.value_or("")},
        {"node_id", identity.node_id},
        {"status", refused ? "failed" : "running"},
        {"engine", "restic"},
        {"started_at", now},
    };
    if (refused) {
      record["finished_at"] = now;
      record["error_message"] = REFUSED_WHILE_STOPPING;
    }
    fenlatch_core::Status recorded = co_await fenlatch_core::supabase_queue::resilient_api_insert(
        *client, identity.supabase_url, identity.supabase_anon_key, session, JOB_RUNS_TABLE, std::move(record));
    (void)recorded;
  } else {
    RUNNER_LOG.error("[Backup Service Remote Command] HTTP client unavailable, run {} not recorded: {}",
                     run_id, client.error().message);
  }

  if (refused) co_return;

  StartedJob job;
  job.job_id = request.job_id;
  job.paths = std::move(paths);
  job.vault_path = std::move(credentials->path);
  job.vault_password = std::move(credentials->password);
  job.run_id = run_id;
  job.claim = std::move(claimed->first);
  job.cancel = std::move(claimed->second);
  job.is_manual = true;
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn_task(executor, "remote backup job", run_remote_job_task(std::move(job), ctx));
}

asio::awaitable<void> poll_node_explorer_queries_once(http::SharedHttpClient client,
                                                      std::shared_ptr<const RemoteContext> ctx) {
  auto read_identity = [] { return config::resolve_host_identity(); };
  const config::HostIdentity identity = co_await runtime::run_blocking(read_identity);
  if (identity.node_id.empty() || identity.supabase_url.empty()) co_return;
  const std::string token = co_await queue_access_token(*ctx);
  if (token.empty()) co_return;

  // Every value goes through the filter encoding: a node id holding "&" or
  // "," cannot widen the query to other nodes' rows.
  std::string query = supabase::eq_filter("node_id", identity.node_id) + "&" + supabase::eq_filter("status", "pending");
  Result<nlohmann::json> rows = co_await supabase::postgrest_get(client, identity.supabase_url,
                                                                 identity.supabase_anon_key, token,
                                                                 COMMAND_QUEUE_TABLE, std::move(query));
  if (!rows || !rows->is_array()) co_return;

  for (const nlohmann::json& row : *rows) {
    if (!row.is_object()) continue;
    auto id_it = row.find("id");
    auto path_it = row.find("path");
    if (id_it == row.end() || !id_it->is_string() || path_it == row.end() || !path_it->is_string()) continue;
    const std::string row_id = id_it->get<std::string>();
    const std::string path_text = path_it->get<std::string>();
    const std::string_view path = fenlatch_core::utils::trim_unicode(path_text);
    if (!path.empty() && path.front() == '{') {
      Result<control::RemoteCommand> command = control::read_remote_command(path);
      if (!command) {
        RUNNER_LOG.error(
            "[Backup Service DB Poll] Failed to parse JSON command from node_explorer_queries (id={}): {}.",
            row_id, command.error().message);
      } else if (auto* start = std::get_if<control::TriggerBackupRequest>(&*command)) {
        RUNNER_LOG.info(
            "[Backup Service DB Poll] Executing StartBackup command from node_explorer_queries: job_id={}",
            start->job_id);
        RemoteStart request;
        request.job_id = start->job_id;
        request.source_paths = start->source_paths;
        request.run_id = start->run_id;
        request.tenant_id = start->tenant_id;
        co_await start_remote_backup(std::move(request), ctx);
      }
    }
    nlohmann::json done = {{"status", "complete"}};
    fenlatch_core::Status patched = co_await fenlatch_core::supabase_queue::resilient_api_patch(
        client, identity.supabase_url, identity.supabase_anon_key, token, COMMAND_QUEUE_TABLE,
        supabase::eq_filter("id", row_id), std::move(done));
    (void)patched;
  }
}

asio::awaitable<void> poll_node_explorer_queries(std::shared_ptr<const RemoteContext> ctx) {
  RUNNER_LOG.info("[Backup Service] Starting Database Queue command poller for node_explorer_queries...");
  http::ClientOptions options;
  options.time_limit = ctx->http_time_limit;
  auto client = http::HttpClient::create(options);
  if (!client) {
    RUNNER_LOG.error("[Backup Service] Command queue poller stopped: HTTP client unavailable: {}",
                     client.error().message);
    co_return;
  }
  // Fixed rate: a cycle that outlasts the period is followed by the missed
  // ones back to back.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    co_await poll_node_explorer_queries_once(*client, ctx);
    next += ctx->poll_period;
    const auto now = std::chrono::steady_clock::now();
    if (next > now) co_await runtime::sleep_for(next - now);
  }
}

}  // namespace snapwright

