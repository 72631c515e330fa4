#pragma once
// What a backup job lends to its engine runs (the cloud phase, the local
// mirror phase, or the simulation): its fixed inputs and references to the
// job's own state, which the runs read and change in place. Built once per
// job as a named value; nothing in it outlives the job.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/job_record.hpp"
#include "backup/progress_recorder.hpp"
#include "config/backup_request.hpp"
#include "config/host_identity.hpp"
#include "config/vault_context.hpp"
#include "fenlatch_core/active_job_slot.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/cancel_signal.hpp"
#include "fenlatch_core/http.hpp"

namespace snapwright::backup {

struct BackupRunContext {
  std::string job_id;
  std::vector<std::string> paths;
  // The host name restic records with each snapshot.
  std::string host_name;
  std::filesystem::path engine_path;
  const config::BackupRequest& request;
  // The job's totals; every recorded snapshot adds to them.
  std::uint64_t& bytes_processed;
  std::uint64_t& data_added;
  const std::optional<config::CloudVaultContext>& cloud;
  fenlatch_core::http::SharedHttpClient http;
  const config::HostIdentity& identity;
  std::string access_token;
  const std::optional<fenlatch_core::bus::Client>& bus;
  fenlatch_core::jobs::ActiveJobSlotHandle slot;
  // The job's hold on the slot: a failed run frees the slot only while this
  // claim still holds it.
  const fenlatch_core::jobs::JobClaim& claim;
  JobLog& job_log;
  fenlatch_core::runtime::CancelReceiver& cancel;
  ProgressState& progress;
  bool is_manual = false;
  // The job has a local-mirror phase after the cloud phase.
  bool mirror_active = false;
  // Set by a run that stopped because the job was told to stop.
  bool cancelled = false;
  // Snapshots restic made and the runs recorded, over all phases.
  std::size_t snapshots_recorded = 0;
  // What of the job's bytes the lifetime total holds already: each snapshot
  // of the first phase is counted as it is recorded.
  std::uint64_t lifetime_counted = 0;
  // A snapshot of the current phase dropped the figures cached for its
  // repository.
  bool figures_dropped = false;
  // The job's BackupJobHooks::snapshot_saved.
  std::function<asio::awaitable<void>()> snapshot_saved;
};

}  // namespace snapwright::backup
