#include "control/engine_run.hpp"

#include "control/handler.hpp"
#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_core/restic/s3_credentials.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_executor/create_restic_command.hpp"

namespace snapwright::control {

namespace proc = fenlatch_core::process;
using fenlatch_core::Error;
using fenlatch_core::Result;

asio::awaitable<Result<RepositoryTarget>> resolve_repository_target(
    const fenlatch_core::control::ControlRequest& request) {
  std::string location = request_vault_path(request);
  if (auto refusal = fenlatch_core::restic::uri::refuse_repository_address(location)) co_return Error(*refusal);
  auto read_password = [&request] { return request_vault_password(request); };
  Result<std::string> password = co_await fenlatch_core::runtime::run_blocking(read_password);
  if (!password) co_return Error("Default repository password unavailable: " + password.error().message);
  RepositoryTarget target;
  target.location = std::move(location);
  target.password = std::move(*password);
  co_return target;
}

asio::awaitable<std::optional<std::filesystem::path>> find_engine() {
  auto search = [] { return fenlatch_core::utils::resolve_restic_executable(); };
  co_return co_await fenlatch_core::runtime::run_blocking(search);
}

asio::awaitable<restic_executor::EngineCommand> prepare_engine_command(const std::filesystem::path& engine,
                                                                       const RepositoryTarget& target) {
  // Reads the desktop settings from the database.
  auto build = [&engine, &target] {
    return fenlatch_core::restic::command::create_restic_command(engine, target.location, target.password);
  };
  restic_executor::EngineCommand command = co_await fenlatch_core::runtime::run_blocking(build);
  co_await fenlatch_core::restic::s3::resolve_cloud_credentials_if_needed(command, target.location);
  co_return command;
}

asio::awaitable<Result<proc::Captured>> run_engine(restic_executor::EngineCommand command,
                                                   std::optional<std::chrono::milliseconds> time_limit) {
  auto run = [&command, time_limit] { return proc::run_capture(command, time_limit, ENGINE_OUTPUT_LIMIT); };
  co_return co_await fenlatch_core::runtime::run_blocking(run);
}

bool local_repository_exists(std::string_view location) {
  while (location.starts_with("local:")) location.remove_prefix(6);
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(std::string(location)) / "config", ec);
}

std::string engine_text(const std::string& bytes) {
  const std::string text = fenlatch_core::utils::to_utf8_lossy(bytes);
  return std::string(fenlatch_core::utils::trim(text));
}

}  // namespace snapwright::control
