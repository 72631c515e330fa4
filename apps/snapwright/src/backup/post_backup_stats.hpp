#pragma once
// After a job that ran through: the schedule stamps ("last_scheduled_run" and
// the settings object's "lastScheduledRun"), the lifetime byte total and the
// cached repository statistics, adjusted by the job's own byte counts instead
// of a full repository scan.

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "fenlatch_core/vault_stats.hpp"

namespace snapwright::backup {

inline constexpr const char* LAST_SCHEDULED_RUN_KEY = "last_scheduled_run";
inline constexpr const char* LIFETIME_SYNC_KEY = "lifetime_sync";

// The base statistics moved on by one job: restore sizes grow by the
// processed bytes, the stored size by the added bytes, savings recomputed.
fenlatch_core::vault::SecureVaultStats apply_job_to_stats(fenlatch_core::vault::SecureVaultStats base,
                                                          std::uint64_t bytes_processed, std::uint64_t data_added);

// `ui_settings_text` with "lastScheduledRun" set to `stamp`, written compactly
// with every object's keys sorted; nothing when the text is not a JSON object.
std::optional<std::string> stamp_ui_settings(const std::string& ui_settings_text, const std::string& stamp);

// The whole step; every database failure only skips the value it concerns.
// Without a cached value the base is computed with restic; when there is no
// restic (or the computation fails) no statistics are stored, so that no
// made-up figures are ever shown as the repository's.
asio::awaitable<void> update_vault_stats_after_backup(std::uint64_t bytes_processed, std::uint64_t data_added,
                                                      std::string vault_path, std::string vault_password);

}  // namespace snapwright::backup
