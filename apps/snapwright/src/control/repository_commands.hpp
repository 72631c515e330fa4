#pragma once
// The control commands that look after a repository: one engine command from
// an argument list ("execute_restic"), retention with garbage collection
// ("prune_secure_vault"), removal of stale locks ("unlock_secure_vault") and
// the repository check ("check_secure_vault_health"). The writing ones hold
// the worker's job slot while the engine runs; none holds its lock then.

#include <asio.hpp>

#include <chrono>
#include <optional>

#include "control/handler.hpp"

namespace snapwright::control {

inline constexpr const char* EXECUTE_RESTIC_JOB_ID = "maintenance-execute-restic";
inline constexpr const char* PRUNE_JOB_ID = "maintenance-prune";
inline constexpr const char* UNLOCK_JOB_ID = "maintenance-unlock";

// How long "execute_restic" lets the engine run.
inline constexpr std::chrono::milliseconds EXECUTE_RESTIC_TIME_LIMIT{120'000};
// A shorter limit for tests of the time-out (nullopt restores the default).
void set_execute_restic_time_limit_for_test(std::optional<std::chrono::milliseconds> limit);

asio::awaitable<ControlResponse> execute_restic(const ControlRequest& request, const ControlContext& ctx);
asio::awaitable<ControlResponse> prune_secure_vault(const ControlRequest& request, const ControlContext& ctx);
asio::awaitable<ControlResponse> unlock_secure_vault(const ControlRequest& request, const ControlContext& ctx);
asio::awaitable<ControlResponse> check_secure_vault_health(const ControlRequest& request);

}  // namespace snapwright::control
