#pragma once
// The backup worker's command handler behind its control channel: the token
// check, the dispatch on the command name, and the commands that start and
// stop backups and report on the worker.

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>

#include "backup/job.hpp"
#include "fenlatch_core/active_job_slot.hpp"
#include "fenlatch_core/control.hpp"

namespace snapwright::control {

using fenlatch_core::control::ControlRequest;
using fenlatch_core::control::ControlResponse;

// What the commands share: the slot, the installation's token, what every
// job gets from the service, and how a job is started.
struct ControlContext {
  ControlContext() = default;
  fenlatch_core::jobs::ActiveJobSlotHandle slot;
  std::shared_ptr<const std::string> security_token;
  backup::BackupJobHooks job_hooks;
  // The exit of the "shutdown" command (the process's delayed exit; a test
  // puts a recorder here).
  std::function<void()> shutdown;
};

// The repository and password of a request, with the worker's defaults for
// what it leaves out. The password error is the key store's.
std::string request_vault_path(const ControlRequest& request);
fenlatch_core::Result<std::string> request_vault_password(const ControlRequest& request);

// The source paths of "start_backup" when the request names none: the
// active backup folders, else the user's Documents folder (HOME, then
// USERPROFILE when HOME is unset), else "/Users".
std::vector<std::string> default_source_paths();

// `request` is borrowed for the call.
asio::awaitable<ControlResponse> handle_control_request(const ControlRequest& request, const ControlContext& ctx);

}  // namespace snapwright::control
