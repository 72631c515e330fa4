#pragma once
// One engine phase of a backup job: every source path in turn into one
// repository with restic, with live progress, the job log, a single unlock
// and retry of a locked repository, and each snapshot recorded. A failed path
// ends the phase: the run then reports the failure itself (progress event,
// progress row cleared, slot freed, cloud row closed as failed).

#include <asio.hpp>

#include <string>

#include "backup/run_context.hpp"
#include "fenlatch_core/result.hpp"

namespace snapwright::backup {

// How long restic may take to exit once its output has ended or it was told
// to stop, before it is killed.
inline constexpr std::chrono::seconds ENGINE_EXIT_WAIT{300};

// Whether a failure message is restic's lock conflict.
bool is_lock_error(std::string_view message);

// Success (check `run.cancelled` for a stop) or the first failed path's
// message. The object-store keys reach restic only when `is_remote`.
asio::awaitable<fenlatch_core::Status> run_restic_backup_path(BackupRunContext& run, std::string repository,
                                                              std::string password, std::string access_key_id,
                                                              std::string secret_access_key, std::string region,
                                                              bool is_remote, bool is_mirror);

// For tests: the wait for restic's exit after its output ended or a stop.
void set_engine_exit_wait_for_test(std::chrono::milliseconds wait);

}  // namespace snapwright::backup
