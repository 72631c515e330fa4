#pragma once
// The two encodings in which backup triggers and remote commands reach the
// worker from outside: protobuf on the bus ("trigger.backup" carries a bare
// BackupTriggerCommand, "commands.node.>" the ControlCommandPayload envelope)
// and the JSON RemoteCommand (on the bus when the payload is no envelope, and
// in the cloud command table). The worker only reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenlatch_core/result.hpp"
#include "fenlatch_core/update_command.hpp"

namespace snapwright::control {

struct BackupTriggerCommand {
  std::string job_id;
  std::string node_id;
  std::string secure_vault_id;
  std::vector<std::string> source_directories;
  bool is_manual_trigger = false;
  bool operator==(const BackupTriggerCommand&) const = default;
};

// The envelope's database-write member: its own layout, not the database
// writer's command.
struct DbWriteCommand {
  std::int32_t op_type = 0;
  std::string key;
  std::string value_json;
  std::int64_t timestamp_secs = 0;
  bool operator==(const DbWriteCommand&) const = default;
};

using UpdateApplyCommand = fenlatch_core::update::UpdateApplyCommand;

struct VaultMaintenanceCommand {
  std::string secure_vault_id;
  std::string operation;
  std::int64_t timeout_seconds = 0;
  bool operator==(const VaultMaintenanceCommand&) const = default;
};

struct ControlCommandPayload {
  std::string command_id;
  std::string issuer_id;
  std::int64_t timestamp_secs = 0;
  // The oneof `command`: none, or the member that came last.
  std::variant<std::monostate, BackupTriggerCommand, DbWriteCommand, UpdateApplyCommand, VaultMaintenanceCommand>
      command;
  bool operator==(const ControlCommandPayload&) const = default;
};

// Standard proto3 rules: unknown tags skipped, repeated fields collected, the
// last of a repeated scalar kept, a oneof member given twice merged. A bad
// key, a known tag in another wire type, a string that is not UTF-8 or a
// length past the end fails the whole payload.
fenlatch_core::Result<BackupTriggerCommand> decode_backup_trigger(std::string_view bytes);
fenlatch_core::Result<ControlCommandPayload> decode_control_command_payload(std::string_view bytes);

// "StartBackup": each field also accepted under the other keys of its row.
struct TriggerBackupRequest {
  std::optional<std::string> run_id;     // backup_job_run_id, run_id, runId, backupJobRunId
  std::string job_id;                    // backup_job_id, job_id, jobId, backupJobId
  std::optional<std::string> tenant_id;  // tenant_id, tenantId
  std::optional<std::string> engine;     // configured_backup_engine_name, engine, configuredBackupEngineName
  std::vector<std::string> source_paths;  // raw_local_filesystem_source_paths, paths, source_paths,
                                          // rawLocalFilesystemSourcePaths
  bool operator==(const TriggerBackupRequest&) const = default;
};

struct BrowsePathCommand {
  std::string path;
  std::string query_id;  // also "queryId"
  bool operator==(const BrowsePathCommand&) const = default;
};

struct MaintenanceCommand {
  std::string action;
  bool operator==(const MaintenanceCommand&) const = default;
};

using RemoteCommand = std::variant<TriggerBackupRequest, BrowsePathCommand, MaintenanceCommand>;

// One object with exactly one key, "StartBackup", "BrowsePath" or
// "Maintenance" (letter case matters), whose value is the command's object.
// Unknown keys inside it are ignored; a field given twice (also under two of
// its keys), a plain text field that is not a string (null included) or
// source paths that are not an array of strings fail the read.
fenlatch_core::Result<RemoteCommand> read_remote_command(std::string_view text);

}  // namespace snapwright::control
