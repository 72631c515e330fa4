#include "backup/simulation.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstdio>

#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::backup {

using namespace asio::experimental::awaitable_operators;
using restic_parser::DaemonProgressEvent;

namespace {

constexpr std::uint64_t SIMULATED_TOTAL_BYTES = 1400000000;
constexpr std::uint64_t FILES_PER_PATH = 5;
constexpr std::int64_t SIMULATED_SPEED_BPS = 18500000;

constexpr const char* STEP_FILES[] = {
    "/etc/postgres/postgresql.conf",
    "/var/lib/postgresql/data/base/16384/1249_vm",
    "/var/lib/postgresql/data/base/16384/1255",
    "/var/lib/postgresql/data/pg_wal/000000010000000000000001",
    "Backup chunk hash verified successfully.",
};

using fenlatch_core::utils::print_line;

std::uint64_t bytes_per_path(std::size_t paths) { return SIMULATED_TOTAL_BYTES / std::max<std::size_t>(paths, 1); }

}  // namespace

DaemonProgressEvent simulated_step_record(const BackupRunContext& run, std::size_t index, std::uint32_t percent,
                                          std::uint64_t files_before, std::uint64_t bytes_before) {
  const std::uint64_t per_path = bytes_per_path(run.paths.size());
  const std::string path = index < run.paths.size() ? run.paths[index] : std::string();
  const std::string file = std::string(STEP_FILES[std::min<std::uint32_t>(percent / 25, 4)]) + " [" + path + "]";
  DaemonProgressEvent e;
  e.run_id = "run-" + run.job_id;
  e.job_id = run.job_id;
  e.node_id = "local-node";
  e.event_kind = 1;
  e.files_done = files_before + std::min<std::uint64_t>(FILES_PER_PATH, percent * FILES_PER_PATH / 100);
  e.files_total = files_before + FILES_PER_PATH;
  e.bytes_done = bytes_before + percent * per_path / 100;
  e.bytes_total = bytes_before + per_path;
  e.percent_done = (static_cast<double>(index) * 100.0 + percent) / static_cast<double>(std::max<std::size_t>(run.paths.size(), 1));
  e.current_file = file;
  e.upload_speed_bps = SIMULATED_SPEED_BPS;
  e.eta_seconds = static_cast<std::int64_t>((100 - percent) * 3 / 10);
  e.timestamp = std::to_string(config::now_unix_seconds()) + "s";
  e.active_folder_index = static_cast<std::int32_t>(index);
  e.folder_percent_done = static_cast<double>(percent);
  e.log_line = "[Simulated Engine Log] Ingesting path: " + file + " -> completed: " + std::to_string(percent) + "%";
  return e;
}

asio::awaitable<void> run_simulated_backup(BackupRunContext& run, std::string target_folder, bool is_mirror) {
  (void)target_folder;  // nothing is written anywhere
  auto executor = co_await asio::this_coro::executor;
  fenlatch_core::jobs::SharedBusClientHandle shared_bus;
  {
    auto locked = co_await run.slot->lock();
    shared_bus = locked->shared_bus;
  }
  const ProgressContext pctx{run.http,        run.identity.supabase_url, run.identity.supabase_anon_key,
                             run.access_token, run.cloud,                run.bus,
                             run.job_id,      shared_bus,                run.mirror_active,
                             run.progress};
  const std::uint64_t per_path = bytes_per_path(run.paths.size());
  std::uint64_t files_before = 0;
  std::uint64_t bytes_before = 0;
  for (std::size_t index = 0; index < run.paths.size(); ++index) {
    const std::string& path = run.paths[index];
    print_line("[Daemon Simulation] Simulating backup for path: " + path);
    for (std::uint32_t percent = 0; percent < 100;) {
      asio::steady_timer pause(executor, SIMULATION_STEP_PAUSE);
      auto pause_wait = pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto cancel_wait = run.cancel.wait();
      auto first = co_await (std::move(pause_wait) || std::move(cancel_wait));
      if (first.index() == 1) {
        print_line("[Daemon Simulation] Simulation canceled by operator request.");
        run.cancelled = true;
        co_return;
      }
      percent = std::min<std::uint32_t>(percent + 20, 100);
      DaemonProgressEvent record = simulated_step_record(run, index, percent, files_before, bytes_before);
      const double done = record.percent_done.value_or(0.0);
      co_await record_job_progress(std::move(record), pctx, is_mirror);
      char line[64];
      std::snprintf(line, sizeof line, "%.1f", done);
      print_line("[Daemon Simulation] " + std::string(line) + "% completed for job " + run.job_id +
                 " (path " + path + ")");
    }
    files_before += FILES_PER_PATH;
    bytes_before += per_path;
  }
}

}  // namespace snapwright::backup
