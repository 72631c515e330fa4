#pragma once
// What the repository commands of the control handler share: the repository
// and password a request names (with the worker's defaults), finding the
// engine, a ready engine command with the storage keys the repository needs,
// and one engine run to its end with its output kept.

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/control.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"
#include "restic_executor/command.hpp"

namespace snapwright::control {

struct RepositoryTarget {
  std::string location;  // as the request gives it (or the default vault)
  std::string password;
};

// The error is the reply's text when the repository address is refused
// (restic would start another program to reach it) or the default password
// cannot be read.
asio::awaitable<fenlatch_core::Result<RepositoryTarget>> resolve_repository_target(
    const fenlatch_core::control::ControlRequest& request);

// The engine program, or nothing when none is installed.
asio::awaitable<std::optional<std::filesystem::path>> find_engine();

// "-r <address>" for `target`, with the password, the cache folder and the
// object-store keys of the desktop settings in the child's environment; for a
// repository in the product's cloud store the bucket's own keys replace them.
// The caller appends the subcommand.
asio::awaitable<restic_executor::EngineCommand> prepare_engine_command(const std::filesystem::path& engine,
                                                                       const RepositoryTarget& target);

// What an engine run of a control command keeps of each output stream. A
// reply cannot carry more than the bus's largest message (1 MB unless the
// server says otherwise) anyway; beyond this the output is counted and
// dropped, so that a large "dump" or "ls" cannot exhaust the worker's memory.
inline constexpr std::size_t ENGINE_OUTPUT_LIMIT = 4 * 1024 * 1024;

// Runs `command` to its end on the blocking pool with both outputs kept (up
// to ENGINE_OUTPUT_LIMIT each).
// With a time limit the engine's process group is killed when it passes and
// the call returns only once the engine has exited (error code ETIMEDOUT).
asio::awaitable<fenlatch_core::Result<fenlatch_core::process::Captured>> run_engine(
    restic_executor::EngineCommand command, std::optional<std::chrono::milliseconds> time_limit);

// Whether a folder repository holds its "config" entry; leading "local:"
// prefixes are dropped first. Blocking.
bool local_repository_exists(std::string_view location);

// Trimmed text of an engine output, invalid UTF-8 replaced.
std::string engine_text(const std::string& bytes);

}  // namespace snapwright::control
