#pragma once
// The control commands that manage a repository's keys (its passwords):
// "list_keys", "add_key" and "remove_key". None takes the job slot; restic's
// own repository locks decide whether they may run beside a job. Without an
// engine they answer as a simulation, so the desktop app stays usable.

#include <asio.hpp>

#include "control/handler.hpp"

namespace snapwright::control {

// Name prefix of the new password's file beside the Backup database; the
// file lives only while "add_key" runs.
inline constexpr const char* TEMP_KEY_FILE_PREFIX = ".tmp_key_";

asio::awaitable<ControlResponse> list_keys(const ControlRequest& request);
asio::awaitable<ControlResponse> add_key(const ControlRequest& request);
asio::awaitable<ControlResponse> remove_key(const ControlRequest& request);

}  // namespace snapwright::control
