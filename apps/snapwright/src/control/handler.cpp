#include "control/handler.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>

#include "config/backup_request.hpp"
#include "config/default_vault_password.hpp"
#include "control/key_commands.hpp"
#include "control/repository_commands.hpp"
#include "control/stats_commands.hpp"
#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::control {

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using fenlatch_core::Result;

namespace {

constexpr fenlatch_core::log::Target CONTROL_LOG{"snapwright::control"};

asio::awaitable<ControlResponse> start_backup(const ControlRequest& request, const ControlContext& ctx) {
  std::string job_id = request.job_id.value_or("job-default");
  std::vector<std::string> paths;
  if (request.paths && !request.paths->empty()) {
    paths = *request.paths;
  } else {
    auto defaults = [] { return default_source_paths(); };
    paths = co_await fenlatch_core::runtime::run_blocking(defaults);
  }
  std::string vault = request_vault_path(request);
  if (auto refusal = fenlatch_core::restic::uri::refuse_repository_address(vault)) {
    co_return ControlResponse::failure(*refusal);
  }
  auto read_password = [&request] { return request_vault_password(request); };
  Result<std::string> password = co_await fenlatch_core::runtime::run_blocking(read_password);
  if (!password) co_return ControlResponse::failure("Default repository password unavailable: " + password.error().message);

  auto executor = co_await asio::this_coro::executor;
  auto locked = co_await ctx.slot->lock();
  if (locked.stopping()) co_return ControlResponse::failure("Backup refused: the daemon is shutting down");
  auto claimed = locked.claim_for_backup(job_id);
  if (!claimed) co_return ControlResponse::failure("A backup is already running on this daemon");
  std::optional<std::string> no_run;
  auto job = backup::run_backup_job(job_id, std::move(paths), std::move(vault), std::move(*password), no_run,
                                    ctx.slot, claimed->first, std::move(claimed->second), true, ctx.job_hooks);
  fenlatch_core::runtime::spawn_task(executor, "backup job", std::move(job));
  co_return ControlResponse::ok_message("Backup ingestion initialized successfully");
}

asio::awaitable<ControlResponse> stop_backup(const ControlContext& ctx) {
  auto locked = co_await ctx.slot->lock();
  if (!locked.busy()) co_return ControlResponse::failure("No backup is currently running on this daemon");
  (void)locked.fire_cancel();
  locked.clear();
  co_return ControlResponse::ok_message("Backup halted successfully by operator request");
}

asio::awaitable<ControlResponse> get_status(const ControlContext& ctx) {
  auto locked = co_await ctx.slot->lock();
  const std::string status =
      locked.busy() ? "Running backup for job: " + *locked->active_job_id : std::string("Active (Idle)");
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                       locked->service_started);
  auto read_states = [] {
    std::array<std::string, 3> states{"online", "online", "active"};
    const char* keys[] = {"network_status", "storage_status", "session_status"};
    if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) {
      for (int i = 0; i < 3; ++i) {
        auto v = db::get_config_val(*conn, keys[i]);
        if (v && *v) states[i] = **v;
      }
    }
    return states;
  };
  const std::array<std::string, 3> states = co_await fenlatch_core::runtime::run_blocking(read_states);
  ControlResponse r = ControlResponse::ok_status(status);
  r.message = states[0] + ":" + states[1] + ":" + states[2] + ":" + std::to_string(std::max<long long>(0, uptime.count()));
  co_return r;
}

ControlResponse update_session(const ControlRequest& request) {
  const std::string session = request.session_token.value_or("");
  const std::string refresh = request.refresh_token.value_or("");
  std::string error;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) {
    error = "Failed to open DB: " + conn.error().message;
  } else {
    const std::pair<const char*, const std::string*> writes[] = {
        {"session_token", &session}, {"tidemark_session_token", &session},
        {"refresh_token", &refresh}, {"tidemark_refresh_token", &refresh}};
    const char* failures[] = {"Failed to save session token: ", "Failed to save tidemark session token: ",
                              "Failed to save refresh token: ", "Failed to save tidemark refresh token: "};
    for (int i = 0; i < 4 && error.empty(); ++i) {
      auto done = db::set_config_val(*conn, writes[i].first, *writes[i].second);
      if (!done) error = failures[i] + done.error().message;
    }
  }
  if (!error.empty()) {
    CONTROL_LOG.error("[Daemon IPC Error] Failed to update session credentials: {}", error);
    return ControlResponse::failure(error);
  }
  CONTROL_LOG.info("[Daemon IPC] Session credentials successfully synchronized by GUI.");
  return ControlResponse::ok_message("Session credentials successfully synchronized");
}

ControlResponse offline_queue_size() {
  std::int64_t total = 0;
  if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) {
    for (const char* sql :
         {"SELECT COUNT(*) FROM offline_mutation_queue", "SELECT COUNT(*) FROM offline_telemetry_queue"}) {
      auto stmt = conn->prepare(sql);
      if (!stmt) continue;
      auto row = stmt->step();
      if (row && *row) total += stmt->column_int64(0);
    }
  }
  return ControlResponse::ok_message(std::to_string(total));
}

asio::awaitable<ControlResponse> shutdown(const ControlContext& ctx) {
  auto locked = co_await ctx.slot->lock();
  // Stopping before the cancel: nothing may take the slot in the exit window.
  if (locked->shutdown_flag) locked->shutdown_flag->store(true);
  (void)locked.fire_cancel();
  if (ctx.shutdown) {
    ctx.shutdown();
  } else {
    // No engine may outlive the worker and keep the repository locked.
    fenlatch_core::control::schedule_delayed_exit([] { fenlatch_core::process::kill_running_children(); });
  }
  co_return ControlResponse::ok_message("Daemon shutdown initiated");
}

// The reply's texts carry engine errors and addresses: no credentials
// written into a web address may leave with them. The engine's standard
// output of "execute_restic" is left as it is (it may be a file's content);
// its error text is masked like any other.
void mask_reply_credentials(ControlResponse& reply) {
  for (std::optional<std::string>* text : {&reply.status, &reply.message, &reply.error}) {
    if (*text) **text = fenlatch_core::utils::mask_url_credentials(**text);
  }
  if (reply.stats && reply.stats->is_object()) {
    auto err = reply.stats->find("stderr");
    if (err != reply.stats->end() && err->is_string()) {
      *err = fenlatch_core::utils::mask_url_credentials(err->get<std::string>());
    }
  }
}

}  // namespace

std::string request_vault_path(const ControlRequest& request) {
  return request.raw_vault_target_path ? *request.raw_vault_target_path
                                       : fenlatch_core::constants::get_default_secure_vault_path();
}

Result<std::string> request_vault_password(const ControlRequest& request) {
  if (request.secure_vault_password) return *request.secure_vault_password;
  return config::default_vault_password();
}

std::vector<std::string> default_source_paths() {
  auto active = config::list_active_backup_locations();
  if (active && !active->empty()) return *active;
  const char* home = std::getenv("HOME");
  const char* value = home ? home : std::getenv("USERPROFILE");
  if (value && *value) {
    std::error_code ec;
    const fs::path base(value);
    if (fs::exists(base, ec)) {
      const fs::path documents = base / "Documents";
      const fs::path chosen = fs::exists(documents, ec) ? documents : base;
      return {fenlatch_core::utils::to_utf8_lossy(chosen.string())};
    }
  }
  return {"/Users"};
}

namespace {

asio::awaitable<ControlResponse> run_control_command(const ControlRequest& request, const ControlContext& ctx) {
  const std::string expected = ctx.security_token ? *ctx.security_token : std::string();
  if (expected.empty() || !fenlatch_core::control::tokens_match(request.token, expected)) {
    co_return ControlResponse::failure("Unauthorized: Invalid security token");
  }
  const std::string& command = request.command;
  if (command == "start_backup") co_return co_await start_backup(request, ctx);
  if (command == "stop_backup") co_return co_await stop_backup(ctx);
  if (command == "get_status") co_return co_await get_status(ctx);
  if (command == "execute_restic") co_return co_await execute_restic(request, ctx);
  if (command == "prune_secure_vault") co_return co_await prune_secure_vault(request, ctx);
  if (command == "unlock_secure_vault") co_return co_await unlock_secure_vault(request, ctx);
  if (command == "check_secure_vault_health") co_return co_await check_secure_vault_health(request);
  if (command == "list_keys") co_return co_await list_keys(request);
  if (command == "add_key") co_return co_await add_key(request);
  if (command == "remove_key") co_return co_await remove_key(request);
  if (command == "get_secure_vault_stats") co_return co_await get_secure_vault_stats(request);
  if (command == "get_cache_stats" || command == "clear_cache" || command == "purge_old_cache_directory") {
    auto run = [&request, &command] {
      if (command == "get_cache_stats") return get_cache_stats(request);
      if (command == "clear_cache") return clear_cache(request);
      return purge_old_cache_directory(request);
    };
    co_return co_await fenlatch_core::runtime::run_blocking(run);
  }
  if (command == "update_session") {
    auto run = [&request] { return update_session(request); };
    co_return co_await fenlatch_core::runtime::run_blocking(run);
  }
  if (command == "get_offline_queue_size") {
    auto run = [] { return offline_queue_size(); };
    co_return co_await fenlatch_core::runtime::run_blocking(run);
  }
  if (command == "get_vss_diagnostics") {
    co_return ControlResponse::ok_status(
        "Volume Shadow Copy (VSS) diagnostics are only supported on Volume Shadow Copies on Windows systems.");
  }
  if (command == "shutdown") co_return co_await shutdown(ctx);
  co_return ControlResponse::failure("Unknown control command: " + command);
}

}  // namespace

asio::awaitable<ControlResponse> handle_control_request(const ControlRequest& request, const ControlContext& ctx) {
  ControlResponse reply = co_await run_control_command(request, ctx);
  mask_reply_credentials(reply);
  co_return reply;
}

}  // namespace snapwright::control
