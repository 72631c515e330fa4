#pragma once
// Without a backup engine the job can still show the desktop app what a run
// looks like: five progress steps per path, 300 ms apart. It backs nothing
// up, so it adds no bytes to the job's totals and records no snapshot: the
// job that ran it reports its run as failed.

#include <asio.hpp>

#include <string>

#include "backup/run_context.hpp"

namespace snapwright::backup {

inline constexpr std::chrono::milliseconds SIMULATION_STEP_PAUSE{300};

// The progress record of one simulated step (percent 20, 40, ... 100).
restic_parser::DaemonProgressEvent simulated_step_record(const BackupRunContext& run, std::size_t index,
                                                         std::uint32_t percent, std::uint64_t files_before,
                                                         std::uint64_t bytes_before);

// Steps through every path unless the job is told to stop (then
// `run.cancelled` is set).
asio::awaitable<void> run_simulated_backup(BackupRunContext& run, std::string target_folder, bool is_mirror);

}  // namespace snapwright::backup
