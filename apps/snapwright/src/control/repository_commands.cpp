#include "control/repository_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backup/maintenance.hpp"
#include "config/host_identity.hpp"
#include "control/engine_run.hpp"
#include "control/restic_arguments.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/restic/classifier.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_executor/driver.hpp"

namespace snapwright::control {

namespace db = fenlatch_core::db;
namespace proc = fenlatch_core::process;
using fenlatch_core::Result;

namespace {

constexpr fenlatch_core::log::Target REPOSITORY_LOG{"snapwright::control::repository"};

// Stderr shown in a log line is cut here: restic repeats arguments and
// addresses in its messages.
constexpr std::size_t LOGGED_STDERR_LIMIT = 512;

std::mutex limit_mutex;
std::optional<std::chrono::milliseconds> limit_override;

std::chrono::milliseconds execute_time_limit() {
  std::lock_guard lock(limit_mutex);
  return limit_override.value_or(EXECUTE_RESTIC_TIME_LIMIT);
}

// Frees the slot when `claim` still holds it.
asio::awaitable<void> release_claim(const ControlContext& ctx, const fenlatch_core::jobs::JobClaim& claim) {
  auto locked = co_await ctx.slot->lock();
  (void)locked.release(claim);
}

// Takes the free slot under `job_id`; nothing when it is busy.
asio::awaitable<std::optional<fenlatch_core::jobs::JobClaim>> claim_slot(const ControlContext& ctx,
                                                                        const char* job_id) {
  auto locked = co_await ctx.slot->lock();
  co_return locked.claim(job_id);
}

std::string shortened_for_log(const std::string& text) {
  if (text.size() <= LOGGED_STDERR_LIMIT) return restic_executor::mask_address_credentials(text);
  std::string cut = fenlatch_core::utils::to_utf8_lossy(text.substr(0, LOGGED_STDERR_LIMIT));
  return restic_executor::mask_address_credentials(cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The engine run of "execute_restic" once the slot question is settled.
asio::awaitable<ControlResponse> run_restic_arguments(RepositoryTarget target, std::vector<std::string> args) {
  const auto started = std::chrono::steady_clock::now();
  REPOSITORY_LOG.info("[Daemon restic execution] Command: restic {}", describe_restic_arguments(args));
  std::optional<std::filesystem::path> engine = co_await find_engine();
  if (!engine) co_return ControlResponse::failure("Failed to prepare restic command: Restic engine executable not found.");
  restic_executor::EngineCommand command = co_await prepare_engine_command(*engine, target);
  for (std::string& arg : args) command.argv.push_back(std::move(arg));
  const std::chrono::milliseconds limit = execute_time_limit();
  Result<proc::Captured> ran = co_await run_engine(std::move(command), limit);
  if (!ran && ran.error().code == ETIMEDOUT) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    REPOSITORY_LOG.error("[Daemon restic execution] Timed out after {} seconds", seconds);
    co_return ControlResponse::failure("Restic command execution timed out after " + std::to_string(seconds) +
                                       " seconds");
  }
  if (!ran) {
    REPOSITORY_LOG.error("[Daemon restic execution] Command failed: {}", ran.error().message);
    co_return ControlResponse::failure("Failed to execute restic command: " + ran.error().message);
  }
  const int code = ran->status.exited ? ran->status.code : -1;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const std::string stderr_text = fenlatch_core::utils::to_utf8_lossy(ran->err);
  REPOSITORY_LOG.info(
      "[Daemon restic execution] Completed in {}ms with exit code {}. Stdout bytes: {}, Stderr: '{}'",
      elapsed, code, ran->out_total, shortened_for_log(std::string(fenlatch_core::utils::trim(stderr_text))));
  ControlResponse reply = ControlResponse::ok();
  if (ran->truncated()) {
    // restic has run and its exit code stands: a restore that wrote every
    // file is no failure because it listed too many of them. Only the
    // output is cut, and the reply says so.
    const std::size_t total = ran->out_total + ran->err_total;
    REPOSITORY_LOG.warn(
        "[Daemon restic execution] Output of {} bytes exceeds the limit of {} bytes per stream; returned cut",
        total, ENGINE_OUTPUT_LIMIT);
    reply.message = "Restic output too large: " + std::to_string(total) + " bytes exceed the limit of " +
                    std::to_string(ENGINE_OUTPUT_LIMIT) + " bytes per stream; the output is cut to that limit";
  }
  nlohmann::ordered_json stats;
  stats["code"] = code;
  stats["stderr"] = stderr_text;
  stats["stdout"] = fenlatch_core::utils::to_utf8_lossy(ran->out);
  reply.stats = std::move(stats);
  co_return reply;
}

// forget/prune or unlock; the error is the reply's text.
asio::awaitable<fenlatch_core::Status> run_writing_command(RepositoryTarget target, std::vector<std::string> args,
                                                           const char* not_started, const char* failed) {
  std::optional<std::filesystem::path> engine = co_await find_engine();
  if (!engine) co_return fenlatch_core::Error("Restic executable not found");
  restic_executor::EngineCommand command = co_await prepare_engine_command(*engine, target);
  for (std::string& arg : args) command.argv.push_back(std::move(arg));
  std::optional<std::chrono::milliseconds> no_limit;
  Result<proc::Captured> ran = co_await run_engine(std::move(command), no_limit);
  if (!ran) co_return fenlatch_core::Error(not_started + ran.error().message);
  const std::string stderr_text = fenlatch_core::utils::to_utf8_lossy(ran->err);
  if (auto failure = restic_executor::evaluate_restic_exit_status(ran->status, stderr_text)) {
    co_return fenlatch_core::Error(failed + *failure);
  }
  co_return fenlatch_core::Status{};
}

std::vector<std::string> prune_arguments(const ControlRequest& request) {
  std::vector<std::string> args{"forget"};
  const std::pair<const char*, const std::optional<std::uint32_t>*> rules[] = {
      {"--keep-last", &request.keep_last}, {"--keep-daily", &request.keep_daily}, {"--keep-weekly", &request.keep_weekly}};
  bool any = false;
  for (const auto& [flag, value] : rules) {
    if (!*value) continue;
    any = true;
    args.emplace_back(flag);
    args.push_back(std::to_string(**value));
  }
  if (!any) {
    for (const char* arg : {"--keep-last", "10", "--keep-daily", "7", "--keep-weekly", "4"}) args.emplace_back(arg);
  }
  args.emplace_back("--prune");
  return args;
}

struct HealthResult {
  bool ok = false;
  std::uint64_t packs_checked = 0;
  std::uint64_t packs_error = 0;
  std::vector<std::string> errors;

  std::string text() const {
    nlohmann::ordered_json doc;
    doc["errors"] = errors;
    doc["ok"] = ok;
    doc["packs_checked"] = packs_checked;
    doc["packs_error"] = packs_error;
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

std::uint64_t count_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;
}

// Reads the engine's JSON lines into `result`.
void read_check_output(const std::string& out, HealthResult& result) {
  const std::string text = fenlatch_core::utils::to_utf8_lossy(out);
  for (std::string_view line : fenlatch_core::utils::split_lines(text)) {
    const std::string_view trimmed = fenlatch_core::utils::trim(line);
    const nlohmann::json doc = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) continue;
    const auto type = doc.find("message_type");
    if (type == doc.end() || !type->is_string()) continue;
    if (*type == "check_result") {
      result.packs_checked = count_member(doc, "packs_checked");
      result.packs_error = count_member(doc, "packs_error");
    } else if (*type == "error") {
      const auto message = doc.find("message");
      if (message != doc.end() && message->is_string()) result.errors.push_back(message->get<std::string>());
    }
  }
}

}  // namespace

void set_execute_restic_time_limit_for_test(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(limit_mutex);
  limit_override = limit;
}

asio::awaitable<ControlResponse> execute_restic(const ControlRequest& request, const ControlContext& ctx) {
  Result<RepositoryTarget> target = co_await resolve_repository_target(request);
  if (!target) co_return ControlResponse::failure(target.error().message);
  std::vector<std::string> args = request.restic_args.value_or(std::vector<std::string>{});
  // Before the read-only question: a refused argument must never pass as the
  // value of an option the classifier knows.
  if (auto refusal = refuse_restic_arguments(args)) {
    REPOSITORY_LOG.warn("[Daemon restic execution] Refused: {}", *refusal);
    co_return ControlResponse::failure(*refusal);
  }
  if (fenlatch_core::restic::classifier::determine_is_read_only_restic_command(args)) {
    std::vector<std::string> unlocked = with_no_lock(std::move(args));
    co_return co_await run_restic_arguments(std::move(*target), std::move(unlocked));
  }
  std::optional<fenlatch_core::jobs::JobClaim> claim = co_await claim_slot(ctx, EXECUTE_RESTIC_JOB_ID);
  if (!claim) co_return ControlResponse::failure("Cannot execute restic: Another job is currently running on the daemon");
  ControlResponse reply = co_await run_restic_arguments(std::move(*target), std::move(args));
  co_await release_claim(ctx, *claim);
  co_return reply;
}

asio::awaitable<ControlResponse> prune_secure_vault(const ControlRequest& request, const ControlContext& ctx) {
  Result<RepositoryTarget> target = co_await resolve_repository_target(request);
  if (!target) co_return ControlResponse::failure(target.error().message);
  std::optional<fenlatch_core::jobs::JobClaim> claim = co_await claim_slot(ctx, PRUNE_JOB_ID);
  if (!claim) co_return ControlResponse::failure("Cannot run prune: Another job is currently running on the daemon");
  std::vector<std::string> args = prune_arguments(request);
  fenlatch_core::Status done = co_await run_writing_command(std::move(*target), std::move(args),
                                                            "Failed to execute forget/prune: ", "Prune failed: ");
  if (done.ok()) {
    auto record = [] {
      if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) {
        (void)config::set_local_config(*conn, backup::LAST_MAINTENANCE_KEY,
                                       std::to_string(config::now_unix_seconds()));
      }
    };
    co_await fenlatch_core::runtime::run_blocking(record);
  }
  co_await release_claim(ctx, *claim);
  if (!done.ok()) co_return ControlResponse::failure(done.error().message);
  ControlResponse reply = ControlResponse::ok_status("Garbage collection complete.");
  reply.message = "Retention rules applied and garbage collection complete.";
  co_return reply;
}

asio::awaitable<ControlResponse> unlock_secure_vault(const ControlRequest& request, const ControlContext& ctx) {
  Result<RepositoryTarget> target = co_await resolve_repository_target(request);
  if (!target) co_return ControlResponse::failure(target.error().message);
  std::optional<fenlatch_core::jobs::JobClaim> claim = co_await claim_slot(ctx, UNLOCK_JOB_ID);
  if (!claim) {
    co_return ControlResponse::failure("Cannot unlock Dudivo Duvoz: Another job is currently running on the daemon");
  }
  std::vector<std::string> args{"unlock"};
  fenlatch_core::Status done = co_await run_writing_command(std::move(*target), std::move(args),
                                                            "Failed to execute unlock: ", "Unlock failed: ");
  co_await release_claim(ctx, *claim);
  if (!done.ok()) co_return ControlResponse::failure(done.error().message);
  co_return ControlResponse::ok_message("Dudivo Duvoz unlocked successfully");
}

asio::awaitable<ControlResponse> check_secure_vault_health(const ControlRequest& request) {
  HealthResult result;
  Result<RepositoryTarget> target = co_await resolve_repository_target(request);
  if (!target) co_return ControlResponse::failure(target.error().message);
  std::optional<std::filesystem::path> engine = co_await find_engine();
  if (!engine) {
    result.errors.emplace_back("Restic engine binary not found");
    co_return ControlResponse::ok_status(result.text());
  }
  // Remote backends are judged by the engine itself; a folder without a
  // repository "config" is no repository at all.
  if (!fenlatch_core::restic::uri::names_network_backend(target->location)) {
    auto probe = [location = target->location] { return local_repository_exists(location); };
    const bool present = co_await fenlatch_core::runtime::run_blocking(probe);
    if (!present) {
      result.errors.emplace_back("Dudivo Duvoz not found or not initialised");
      co_return ControlResponse::ok_status(result.text());
    }
  }
  restic_executor::EngineCommand command = co_await prepare_engine_command(*engine, *target);
  command.argv.emplace_back("check");
  command.argv.emplace_back("--json");
  std::optional<std::chrono::milliseconds> no_limit;
  Result<proc::Captured> ran = co_await run_engine(std::move(command), no_limit);
  if (!ran) {
    result.errors.push_back("Failed to run check: " + ran.error().message);
    co_return ControlResponse::ok_status(result.text());
  }
  result.ok = ran->status.success();
  read_check_output(ran->out, result);
  if (!result.ok && result.errors.empty()) {
    std::string err = engine_text(ran->err);
    if (!err.empty()) result.errors.push_back(std::move(err));
  }
  co_return ControlResponse::ok_status(result.text());
}

}  // namespace snapwright::control
