#pragma once
// Backups started from outside the machine: the cloud's per-node command
// queue (table node_explorer_queries, polled every few seconds) and the
// remote-command subjects of the bus both end in start_remote_backup, which
// claims the one-job slot, records the run in the cloud and hands it to a
// task of its own. A run id is accepted once while the process lives (among
// the last MAX_RECENT_RUN_IDS accepted), so a command delivered twice starts
// one backup.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/job.hpp"
#include "fenlatch_core/active_job_slot.hpp"
#include "fenlatch_core/cancel_signal.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/result.hpp"

namespace snapwright {

inline constexpr const char* COMMAND_QUEUE_TABLE = "node_explorer_queries";
inline constexpr const char* JOB_RUNS_TABLE = "backup_job_runs";

// A job that has claimed the slot, ready to run.
struct StartedJob {
  std::string job_id;
  std::vector<std::string> paths;
  std::string vault_path;
  std::string vault_password;
  // The cloud run the job reports to, when it was recorded before the start.
  std::optional<std::string> run_id;
  fenlatch_core::jobs::JobClaim claim;
  fenlatch_core::runtime::CancelReceiver cancel;
  bool is_manual = false;
  // See BackupJobHooks::snapshot_saved; empty: nothing is told.
  std::function<asio::awaitable<void>()> snapshot_saved;
};

// Runs a started job to its end; the slot is given back by the job.
using JobRunner = std::function<asio::awaitable<void>(StartedJob job)>;

// What the remote starts and the trigger stream share.
struct RemoteContext {
  RemoteContext() = default;
  fenlatch_core::jobs::ActiveJobSlotHandle slot;
  backup::BackupJobHooks job_hooks;
  // Empty: the backup job itself (with job_hooks).
  JobRunner run_job;
  // Time limit of every cloud request made here.
  std::chrono::milliseconds http_time_limit = fenlatch_core::http::DEFAULT_TIME_LIMIT;
  std::chrono::milliseconds poll_period{5000};
};

// Runs `job` with the context's runner.
asio::awaitable<void> run_started_job(StartedJob job, std::shared_ptr<const RemoteContext> ctx);

// Where a job started from outside writes and with which password: the
// backup settings' vault path and password, each defaulting (the default
// vault path, the installation's default password). The error is the key
// store's when the default password is needed and cannot be had. Blocking.
struct VaultCredentials {
  std::string path;
  std::string password;
};
fenlatch_core::Result<VaultCredentials> job_vault_credentials();

// This node's id from local_config, empty when unset. Blocking.
std::string local_node_id();

struct RemoteStart {
  RemoteStart() = default;
  std::string job_id;
  // Empty: the active backup locations.
  std::vector<std::string> source_paths;
  // Generated ("remote-<job id>-<Unix ms>") when absent.
  std::optional<std::string> run_id;
  std::optional<std::string> tenant_id;
};

// "remote-<job id>-<Unix milliseconds>" (0 before 1970).
std::string generated_run_id(const std::string& job_id);

// Claims the slot for the request (refused when busy or when the run id was
// already accepted), records the run as "running" in the cloud (queued in
// the outbox when the cloud cannot be reached) and starts it as a task of its
// own. While the worker is stopping the slot refuses the claim: the run is
// then recorded as "failed" ("Cancelled (Daemon shutting down)") and not
// started. Returns once the run is started or refused.
asio::awaitable<void> start_remote_backup(RemoteStart request, std::shared_ptr<const RemoteContext> ctx);

// One look at the command queue: this node's pending rows, each acted on
// ("StartBackup") or passed over, and each one looked at marked "complete".
asio::awaitable<void> poll_node_explorer_queries_once(fenlatch_core::http::SharedHttpClient client,
                                                      std::shared_ptr<const RemoteContext> ctx);

// The poller: a look at the queue every poll_period (the first at once);
// never returns.
asio::awaitable<void> poll_node_explorer_queries(std::shared_ptr<const RemoteContext> ctx);

}  // namespace snapwright
