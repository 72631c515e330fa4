#include "control/key_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "control/engine_run.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::control {

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using fenlatch_core::Error;
using fenlatch_core::Result;
using fenlatch_core::utils::TempFileGuard;

namespace {

constexpr const char* SIMULATED_KEY_LIST =
    R"([{"createdTime":"2026-06-17T12:00:00Z","hostName":"local-host","id":"abc1234567890def","primary":true,"userName":"fenlatch"}])";

// The new password's file: beside the Backup database, created fresh (never
// through a link, never over an existing file) and readable by the owner
// only. The guard removes it.
Result<TempFileGuard> write_password_file(const std::string& password) {
  const fs::path db_path = fenlatch_core::db::get_db_path_for(fenlatch_core::db::DbKind::Backup);
  const fs::path dir = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const fs::path path = dir / (std::string(TEMP_KEY_FILE_PREFIX) + std::to_string(nanos));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // No guard before the file is ours: what another made under this name stays.
  if (fd < 0) {
    const int e = errno;
    return Error(fenlatch_core::os_error_text(e), e);
  }
  TempFileGuard guard(path);
  fenlatch_core::utils::UniqueFd owned(fd);
  if (const int e = fenlatch_core::utils::write_all(owned.get(), password); e != 0) {
    return Error(fenlatch_core::os_error_text(e), e);
  }
  return guard;
}

bool is_key_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// One "key" subcommand on the request's repository.
asio::awaitable<Result<proc::Captured>> run_key_command(fs::path engine, RepositoryTarget target,
                                                        std::vector<std::string> args) {
  restic_executor::EngineCommand command = co_await prepare_engine_command(engine, target);
  for (std::string& arg : args) command.argv.push_back(std::move(arg));
  std::optional<std::chrono::milliseconds> no_limit;
  co_return co_await run_engine(std::move(command), no_limit);
}

}  // namespace

asio::awaitable<ControlResponse> list_keys(const ControlRequest& request) {
  Result<RepositoryTarget> target = co_await resolve_repository_target(request);
  if (!target) co_return ControlResponse::failure(target.error().message);
  std::optional<fs::path> engine = co_await find_engine();
  if (!engine) co_return ControlResponse::ok_status(SIMULATED_KEY_LIST);
  std::vector<std::string> args{"key", "list", "--json"};
  Result<proc::Captured> ran = co_await run_key_command(*engine, std::move(*target), std::move(args));
  if (!ran) co_return ControlResponse::failure("Failed to execute key list: " + ran.error().message);
  if (!ran->status.success()) co_return ControlResponse::failure("Restic key list failed: " + engine_text(ran->err));
  co_return ControlResponse::ok_status(engine_text(ran->out));
}

asio::awaitable<ControlResponse> add_key(const ControlRequest& request) {
  Result<RepositoryTarget> target = co_await resolve_repository_target(request);
  if (!target) co_return ControlResponse::failure(target.error().message);
  const std::string new_password = request.new_password.value_or("");
  if (new_password.empty()) co_return ControlResponse::failure("New password cannot be empty");
  std::optional<fs::path> engine = co_await find_engine();
  if (!engine) co_return ControlResponse::ok_message("Key added successfully (Simulation Mode)");
  auto write = [&new_password] { return write_password_file(new_password); };
  Result<TempFileGuard> file = co_await fenlatch_core::runtime::run_blocking(write);
  if (!file) co_return ControlResponse::failure("Failed to write temporary password file: " + file.error().message);
  std::vector<std::string> args{"key", "add", "--new-password-file", file->path().string()};
  Result<proc::Captured> ran = co_await run_key_command(*engine, std::move(*target), std::move(args));
  // The file goes as soon as the engine is done with it, whatever happened.
  { TempFileGuard done(std::move(*file)); }
  if (!ran) co_return ControlResponse::failure("Failed to execute key add command: " + ran.error().message);
  if (!ran->status.success()) co_return ControlResponse::failure("Restic key add failed: " + engine_text(ran->err));
  co_return ControlResponse::ok_message("Key added successfully");
}

asio::awaitable<ControlResponse> remove_key(const ControlRequest& request) {
  Result<RepositoryTarget> target = co_await resolve_repository_target(request);
  if (!target) co_return ControlResponse::failure(target.error().message);
  const std::string key_id = request.key_id.value_or("");
  if (key_id.empty()) co_return ControlResponse::failure("Key ID cannot be empty");
  // Passed to restic as an argument: anything but a (partial) hexadecimal key
  // id could be read as an option.
  if (!is_key_id(key_id)) {
    co_return ControlResponse::failure("Invalid key ID: " + fenlatch_core::utils::quote_debug(key_id));
  }
  std::optional<fs::path> engine = co_await find_engine();
  if (!engine) co_return ControlResponse::ok_message("Key removed successfully (Simulation Mode)");
  std::vector<std::string> args{"key", "remove", key_id};
  Result<proc::Captured> ran = co_await run_key_command(*engine, std::move(*target), std::move(args));
  if (!ran) co_return ControlResponse::failure("Failed to execute key remove command: " + ran.error().message);
  if (!ran->status.success()) {
    co_return ControlResponse::failure("Restic key remove failed: " + engine_text(ran->err));
  }
  co_return ControlResponse::ok_message("Key removed successfully");
}

}  // namespace snapwright::control
