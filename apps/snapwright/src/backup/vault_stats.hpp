#pragma once
// Repository statistics from three restic "stats" queries run side by side,
// and the small local caches beside them: the per-snapshot metadata cache,
// the clearing of the progress row after a run, and the size of a folder
// tree (the engines' cache folders).

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"
#include "fenlatch_core/sqlite.hpp"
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

// "<exe> -r <address> --no-lock stats [latest] [--mode <mode>] --json" with
// the password in the child's environment only. The queries only read, and
// they take no repository lock: restic 0.14 retries a lock file that vanished
// between listing and reading for a minute and a half, and the three queries
// (or a query and any other restic at work on the repository) remove their
// locks under each other's feet. Errors: "Failed to execute stats
// command: ...", "Restic stats failed: <stderr>", "Failed to parse stats
// JSON: ...".
// `extra_env` is added to the child's environment (the storage keys and cache
// folder of an engine command); a "RESTIC_PASSWORD" in it wins over
// `password`, as a cloud bucket's own password does.
asio::awaitable<fenlatch_core::Result<ResticStatsOutput>> run_engine_stats(
    std::string executable, std::string repository, std::string password, std::optional<std::string> mode,
    bool latest, std::map<std::string, std::string> extra_env = {});

// The "latest", "raw" (mode raw-data) and "total" queries in parallel; the
// first failure in the order latest, total, raw is the error ("latest stats
// query failed: ..."). Logs nothing.
asio::awaitable<fenlatch_core::Result<SecureVaultStats>> collect_vault_stats(
    std::string executable, std::string repository, std::string password,
    std::map<std::string, std::string> extra_env = {});

// The repository that the cached statistics describe, in a key of its own
// beside them, so that the figures' text keeps the form older readers know.
inline constexpr const char* CACHED_STATS_REPOSITORY_KEY = "cached_secure_vault_stats_repository";

// The repository as the cache names it: the address restic is given.
std::string stats_repository_name(std::string_view location);

// The cached figures when they are known to describe `location`; nothing
// for another repository's figures, for figures of an unknown repository and
// for a text that does not read. Blocking.
std::optional<SecureVaultStats> read_cached_vault_stats(fenlatch_core::db::Connection& conn,
                                                        std::string_view location);

// Stores the figures together with the repository they describe (one
// transaction). Blocking.
fenlatch_core::Status store_cached_vault_stats(fenlatch_core::db::Connection& conn, const SecureVaultStats& stats,
                                               std::string_view location);

// Drops the cached figures and the repository they describe, so that the
// next reader counts them again. Blocking.
fenlatch_core::Status forget_cached_vault_stats(fenlatch_core::db::Connection& conn);

// Inserts or replaces the repo_stats_history row of the UTC date `date`
// ("YYYY-MM-DD"). Blocking.
fenlatch_core::Status record_stats_history(fenlatch_core::db::Connection& conn, std::string_view date,
                                           const SecureVaultStats& stats);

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
// its own size, a link at `dir` itself is refused), summed without wrapping;
// 0 when nothing or no folder stands at `dir`. A folder under it that cannot
// be opened or read is an error, never a smaller size. Blocking.
fenlatch_core::Result<std::uint64_t> dir_size_recursive(const std::filesystem::path& dir);

}  // namespace snapwright::backup
