#include "control/remote_command.hpp"

#include <array>

#include "fenlatch_core/json_document.hpp"
#include "fenlatch_core/proto.hpp"

namespace snapwright::control {

namespace pb = fenlatch_core::proto;
namespace json = fenlatch_core::json;
using fenlatch_core::Error;
using fenlatch_core::Result;

namespace {

constexpr std::array<pb::FieldSpec, 5> TRIGGER_FIELDS = {{
    {1, "job_id", pb::Kind::String},
    {2, "node_id", pb::Kind::String},
    {3, "secure_vault_id", pb::Kind::String},
    {4, "source_directories", pb::Kind::String, /*repeated=*/true},
    {5, "is_manual_trigger", pb::Kind::Bool},
}};
constexpr pb::MessageSpec TRIGGER_SPEC{"BackupTriggerCommand", TRIGGER_FIELDS};

constexpr std::array<pb::FieldSpec, 4> DB_WRITE_FIELDS = {{
    {1, "op_type", pb::Kind::Int32},
    {2, "key", pb::Kind::String},
    {3, "value_json", pb::Kind::String},
    {4, "timestamp_secs", pb::Kind::Int64},
}};
constexpr pb::MessageSpec DB_WRITE_SPEC{"DbWriteCommand", DB_WRITE_FIELDS};

constexpr std::array<pb::FieldSpec, 3> MAINTENANCE_FIELDS = {{
    {1, "secure_vault_id", pb::Kind::String},
    {2, "operation", pb::Kind::String},
    {3, "timeout_seconds", pb::Kind::Int64},
}};
constexpr pb::MessageSpec MAINTENANCE_SPEC{"VaultMaintenanceCommand", MAINTENANCE_FIELDS};

constexpr std::array<pb::FieldSpec, 7> ENVELOPE_FIELDS = {{
    {1, "command_id", pb::Kind::String},
    {2, "issuer_id", pb::Kind::String},
    {3, "timestamp_secs", pb::Kind::Int64},
    {4, "command", pb::Kind::Message, false, &TRIGGER_SPEC},
    {5, "command", pb::Kind::Message, false, &DB_WRITE_SPEC},
    {6, "command", pb::Kind::Message, false, &fenlatch_core::update::UPDATE_APPLY_COMMAND_SPEC},
    {7, "command", pb::Kind::Message, false, &MAINTENANCE_SPEC},
}};
constexpr pb::MessageSpec ENVELOPE_SPEC{"ControlCommandPayload", ENVELOPE_FIELDS};

// Each decoder merges into `out`, so a member that occurs twice collects both.
std::optional<pb::DecodeError> merge_trigger(std::string_view bytes, BackupTriggerCommand& out, int depth) {
  return pb::decode_message(
      bytes, TRIGGER_SPEC,
      [&](std::size_t i, const pb::FieldValue& v, int) -> std::optional<pb::DecodeError> {
        switch (i) {
          case 0: out.job_id = pb::as_string(v); break;
          case 1: out.node_id = pb::as_string(v); break;
          case 2: out.secure_vault_id = pb::as_string(v); break;
          case 3: out.source_directories.push_back(pb::as_string(v)); break;
          case 4: out.is_manual_trigger = pb::as_bool(v); break;
        }
        return std::nullopt;
      },
      depth);
}

std::optional<pb::DecodeError> merge_db_write(std::string_view bytes, DbWriteCommand& out, int depth) {
  return pb::decode_message(
      bytes, DB_WRITE_SPEC,
      [&](std::size_t i, const pb::FieldValue& v, int) -> std::optional<pb::DecodeError> {
        switch (i) {
          case 0: out.op_type = pb::as_int32(v); break;
          case 1: out.key = pb::as_string(v); break;
          case 2: out.value_json = pb::as_string(v); break;
          case 3: out.timestamp_secs = pb::as_int64(v); break;
        }
        return std::nullopt;
      },
      depth);
}

std::optional<pb::DecodeError> merge_maintenance(std::string_view bytes, VaultMaintenanceCommand& out, int depth) {
  return pb::decode_message(
      bytes, MAINTENANCE_SPEC,
      [&](std::size_t i, const pb::FieldValue& v, int) -> std::optional<pb::DecodeError> {
        switch (i) {
          case 0: out.secure_vault_id = pb::as_string(v); break;
          case 1: out.operation = pb::as_string(v); break;
          case 2: out.timeout_seconds = pb::as_int64(v); break;
        }
        return std::nullopt;
      },
      depth);
}

// The oneof member of type T, made fresh when another member (or none) was set.
template <class T, class Variant>
T& member(Variant& command) {
  if (!std::holds_alternative<T>(command)) command.template emplace<T>();
  return std::get<T>(command);
}

}  // namespace

Result<BackupTriggerCommand> decode_backup_trigger(std::string_view bytes) {
  BackupTriggerCommand out;
  if (auto err = merge_trigger(bytes, out, 0)) return Error(err->message());
  return out;
}

Result<ControlCommandPayload> decode_control_command_payload(std::string_view bytes) {
  ControlCommandPayload out;
  auto err = pb::decode_message(
      bytes, ENVELOPE_SPEC,
      [&](std::size_t i, const pb::FieldValue& v, int depth) -> std::optional<pb::DecodeError> {
        switch (i) {
          case 0: out.command_id = pb::as_string(v); break;
          case 1: out.issuer_id = pb::as_string(v); break;
          case 2: out.timestamp_secs = pb::as_int64(v); break;
          case 3: return merge_trigger(std::get<std::string_view>(v), member<BackupTriggerCommand>(out.command), depth);
          case 4: return merge_db_write(std::get<std::string_view>(v), member<DbWriteCommand>(out.command), depth);
          case 5:
            return fenlatch_core::update::merge_update_apply_command(
                std::get<std::string_view>(v), member<UpdateApplyCommand>(out.command), depth);
          case 6:
            return merge_maintenance(std::get<std::string_view>(v), member<VaultMaintenanceCommand>(out.command),
                                     depth);
        }
        return std::nullopt;
      });
  if (err) return Error(err->message());
  return out;
}

namespace {

Result<std::optional<std::string>> optional_text(const json::Value* v, std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto t = json::expect_string(*v, field);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

Result<std::string> plain_text(const json::Value* v, std::string_view field) {
  if (v == nullptr) return std::string();
  return json::expect_string(*v, field);
}

Result<RemoteCommand> read_start_backup(const json::Value& body) {
  static const std::array<json::FieldKeys, 5> KEYS = {{
      {"backup_job_run_id", "run_id", "runId", "backupJobRunId"},
      {"backup_job_id", "job_id", "jobId", "backupJobId"},
      {"tenant_id", "tenantId"},
      {"configured_backup_engine_name", "engine", "configuredBackupEngineName"},
      {"raw_local_filesystem_source_paths", "paths", "source_paths", "rawLocalFilesystemSourcePaths"},
  }};
  auto picked = json::pick_fields(body, KEYS);
  if (!picked) return picked.error();
  const auto& f = *picked;
  TriggerBackupRequest req;
  auto run_id = optional_text(f[0], "backup_job_run_id");
  if (!run_id) return run_id.error();
  req.run_id = std::move(*run_id);
  auto job_id = plain_text(f[1], "backup_job_id");
  if (!job_id) return job_id.error();
  req.job_id = std::move(*job_id);
  auto tenant = optional_text(f[2], "tenant_id");
  if (!tenant) return tenant.error();
  req.tenant_id = std::move(*tenant);
  auto engine = optional_text(f[3], "configured_backup_engine_name");
  if (!engine) return engine.error();
  req.engine = std::move(*engine);
  if (f[4] != nullptr) {
    auto paths = json::expect_string_list(*f[4], "raw_local_filesystem_source_paths");
    if (!paths) return paths.error();
    req.source_paths = std::move(*paths);
  }
  return RemoteCommand(std::move(req));
}

Result<RemoteCommand> read_browse_path(const json::Value& body) {
  static const std::array<json::FieldKeys, 2> KEYS = {{{"path"}, {"query_id", "queryId"}}};
  auto picked = json::pick_fields(body, KEYS);
  if (!picked) return picked.error();
  BrowsePathCommand cmd;
  auto path = plain_text((*picked)[0], "path");
  if (!path) return path.error();
  cmd.path = std::move(*path);
  auto query = plain_text((*picked)[1], "query_id");
  if (!query) return query.error();
  cmd.query_id = std::move(*query);
  return RemoteCommand(std::move(cmd));
}

Result<RemoteCommand> read_maintenance(const json::Value& body) {
  static const std::array<json::FieldKeys, 1> KEYS = {{{"action"}}};
  auto picked = json::pick_fields(body, KEYS);
  if (!picked) return picked.error();
  auto action = plain_text((*picked)[0], "action");
  if (!action) return action.error();
  return RemoteCommand(MaintenanceCommand{std::move(*action)});
}

}  // namespace

Result<RemoteCommand> read_remote_command(std::string_view text) {
  auto doc = json::read_document(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("invalid type, expected enum RemoteCommand");
  if (doc->members.size() != 1) return Error("expected an object with exactly one command");
  const auto& [name, body] = doc->members.front();
  if (name != "StartBackup" && name != "BrowsePath" && name != "Maintenance") {
    return Error("unknown variant `" + name + "`, expected one of `StartBackup`, `BrowsePath`, `Maintenance`");
  }
  if (!body.is_object()) return Error("invalid type for `" + name + "`, expected an object");
  if (name == "StartBackup") return read_start_backup(body);
  if (name == "BrowsePath") return read_browse_path(body);
  return read_maintenance(body);
}

}  // namespace snapwright::control
