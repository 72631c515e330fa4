#pragma once
// Repository statistics from three restic "stats" queries run side by side,
// and the small local caches beside them: the per-snapshot metadata cache,
// the clearing of the progress row after a run, and the size of a folder
// tree (the engines' cache folders).

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"
#include "fenlatch_core/vault_stats.hpp"

namespace snapwright::backup {

using fenlatch_core::vault::SecureVaultStats;

// What "restic stats --json" prints; only total_size is required.
struct ResticStatsOutput {
  std::uint64_t total_size = 0;
  std::optional<std::uint64_t> total_file_count;
  std::optional<std::uint64_t> total_blob_count;
};

// One JSON object (unknown keys skipped, only white space after it); the
// error names "struct ResticStatsOutput" when the text is not an object.
fenlatch_core::Result<ResticStatsOutput> parse_restic_stats_output(std::string_view text);

// "<exe> -r <address> stats [latest] [--mode <mode>] --json" with the
// password in the child's environment only. Errors: "Failed to execute stats
// command: ...", "Restic stats failed: <stderr>", "Failed to parse stats
// JSON: ...".
asio::awaitable<fenlatch_core::Result<ResticStatsOutput>> run_engine_stats(std::string executable,
                                                                          std::string repository,
                                                                          std::string password,
                                                                          std::optional<std::string> mode,
                                                                          bool latest);

// The "latest", "raw" (mode raw-data) and "total" queries in parallel; the
// first failure in the order latest, total, raw is the error ("latest stats
// query failed: ..."). Logs nothing.
asio::awaitable<fenlatch_core::Result<SecureVaultStats>> collect_vault_stats(std::string executable,
                                                                            std::string repository,
                                                                            std::string password);

// Deletes the progress row of the finished run. Blocking.
fenlatch_core::Status clear_job_progress();

// Who cached a snapshot.
inline constexpr const char* CACHED_BY_BACKUP_RUN = "backup_run";
inline constexpr const char* CACHED_BY_SIMULATED_RUN = "simulated_backup_run";

// Replaces the snapshot's row in snapshot_metadata_cache and logs "[Daemon
// Cache] Cached snapshot ..."; database failures are swallowed. Blocking.
void cache_snapshot_metadata(std::string_view snapshot_id, std::uint64_t total_size, std::uint64_t file_count,
                             std::string_view source);

// The bytes of every entry under `dir`, links never followed (a link counts
// its own size); 0 for a folder that cannot be listed. Never fails.
std::uint64_t dir_size_recursive(const std::filesystem::path& dir);

}  // namespace snapwright::backup
