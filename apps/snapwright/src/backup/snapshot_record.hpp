#pragma once
// Every snapshot a cloud job completes is registered in the cloud table
// backup_snapshots with its tenant, node, run, job and bucket; a failed
// registration waits in the outbox.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/progress_recorder.hpp"
#include "config/vault_context.hpp"

namespace snapwright::backup {

inline constexpr const char* SNAPSHOTS_TABLE = "backup_snapshots";

// "USERNAME", else "USER" (unset or not UTF-8 counts as missing), else
// "fenlatch".
std::string snapshot_username();

// The cloud job of a source path: the context's job for the path (matched
// in lower case with "/" separators), else the context's own job.
std::string snapshot_job_id(const config::CloudVaultContext& cloud, std::string_view source_path);

// The backup_snapshots row (its keys sorted when written).
nlohmann::json snapshot_row(const config::CloudVaultContext& cloud, std::string_view snapshot_id,
                            std::string_view repository, std::string_view host_name, std::string_view source_path,
                            std::int64_t size_bytes, std::string_view username, std::string_view snapshot_time);

// Registers the snapshot when the job has a cloud context; otherwise does
// nothing. Never fails towards the caller.
asio::awaitable<void> ingest_snapshot_record(const ProgressContext& ctx, std::string snapshot_id,
                                             std::string repository, std::string host_name, std::string source_path,
                                             std::int64_t size_bytes);

}  // namespace snapwright::backup
