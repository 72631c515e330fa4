#include "write_commands.hpp"

#include <nlohmann/json.hpp>

#include "log.hpp"

namespace ledgerkeep {

namespace db = fenlatch_core::db;

std::optional<db::DbKind> target_for_subject(std::string_view subject) {
  if (subject.ends_with(".backup")) return db::DbKind::Backup;
  if (subject.ends_with(".telemetry")) return db::DbKind::Telemetry;
  return std::nullopt;
}

std::string DbWriteDeadLetter::to_json() const {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["subject"] = subject;
  // Subjects and decoder texts may hold bytes that are not UTF-8; they are
  // replaced rather than failing the dead letter.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

fenlatch_core::Status apply_db_write(db::Connection& conn, const db::DbWriteCommand& cmd) {
  switch (cmd.op()) {
    case db::DbWriteOp::ConfigKv:
    case db::DbWriteOp::VaultUpdate:
      return db::set_config_val(conn, cmd.key, cmd.value);
    case db::DbWriteOp::LocationAdd:
    case db::DbWriteOp::LocationRemove: {
      static const std::string add_sql =
          "INSERT INTO backup_locations (path, status, created_at) VALUES (?1, 'active', "
          "CAST(strftime('%s', 'now') AS INTEGER)) ON CONFLICT(path) DO UPDATE SET status='active', "
          "deleted_at=NULL";
      static const std::string remove_sql =
          "UPDATE backup_locations SET status = 'archived', deleted_at = CAST(strftime('%s', 'now') AS "
          "INTEGER) WHERE path = ?1";
      auto stmt = conn.prepare_cached(cmd.op() == db::DbWriteOp::LocationAdd ? add_sql : remove_sql);
      if (!stmt) return stmt.error();
      if (auto st = stmt->bind_text(1, cmd.path); !st) return st;
      return stmt->run();
    }
  }
  return fenlatch_core::Error("unknown operation");
}

WriteKey write_key(const db::DbWriteCommand& cmd) {
  switch (cmd.op()) {
    case db::DbWriteOp::LocationAdd:
    case db::DbWriteOp::LocationRemove:
      return WriteKey{"backup_locations", cmd.path};
    case db::DbWriteOp::ConfigKv:
    case db::DbWriteOp::VaultUpdate:
      break;
  }
  return WriteKey{"local_config", cmd.key};
}

fenlatch_core::Result<bool> claim_row(db::Connection& conn, const WriteKey& key,
                                      const fenlatch_core::bus::StreamPosition& position) {
  static const std::string sql =
      "INSERT INTO applied_db_writes (target_table, row_key, stream_sequence, stored_at_ns) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(target_table, row_key) DO UPDATE SET "
      "stream_sequence = excluded.stream_sequence, stored_at_ns = excluded.stored_at_ns "
      "WHERE NOT (excluded.stream_sequence <= applied_db_writes.stream_sequence "
      "AND excluded.stored_at_ns <= applied_db_writes.stored_at_ns)";
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind_text(1, key.table); !st) return st.error();
  if (auto st = stmt->bind_text(2, key.row); !st) return st.error();
  if (auto st = stmt->bind_int64(3, db::as_db_integer(position.sequence)); !st) return st.error();
  if (auto st = stmt->bind_int64(4, position.stored_at_ns); !st) return st.error();
  if (auto st = stmt->run(); !st) return st.error();
  return conn.changes() > 0;
}

std::optional<PreparedWrite> prepare_db_write(std::string_view subject, std::string_view payload,
                                              const DeadLetterSink& dlq) {
  const auto target = target_for_subject(subject);
  if (!target) {
    log().error("Unknown db target in subject: {}. Publishing to DLQ and acknowledging.", subject);
    dlq(DbWriteDeadLetter{"Unknown database target", std::string(subject)});
    return std::nullopt;
  }
  auto cmd = db::DbWriteCommand::decode(payload);
  if (!cmd) {
    const std::string& why = cmd.error().message;
    log().error("Failed to decode protobuf payload: {}. Publishing to DLQ and acknowledging.", why);
    dlq(DbWriteDeadLetter{"Protobuf decode error: " + why, std::string(subject)});
    return std::nullopt;
  }
  return PreparedWrite{*target, std::move(cmd).value()};
}

WriteOutcome report_write_failure(std::string_view subject, const PreparedWrite& write,
                                  const fenlatch_core::Error& failure, const DeadLetterSink& dlq, int attempt) {
  const char* op_name = db::db_write_op_name(write.command.op());
  const char* db_name = db::db_kind_name(write.target);
  const std::string& error = failure.message;
  const int primary = failure.code & 0xff;
  const bool held_by_another_writer = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  if (attempt < MAX_WRITE_ATTEMPTS) {
    log().error("Failed to write op {} to {}: {}. Retrying ({}/{})...", op_name, db_name, error, attempt,
                MAX_WRITE_ATTEMPTS);
    return WriteOutcome::WriteFailed;
  }
  if (held_by_another_writer) {
    log().error(
        "Failed to write op {} to {}: {}. Another writer still holds the database; retrying until it lets go "
        "({} attempts so far)...",
        op_name, db_name, error, attempt);
    return WriteOutcome::WriteFailed;
  }
  log().error("Failed to write op {} to {}: {}. Publishing to DLQ and acknowledging.", op_name, db_name, error);
  dlq(DbWriteDeadLetter{"Database write failed: " + error, std::string(subject)});
  return WriteOutcome::DeadLettered;
}

WriteOutcome execute_db_write(std::string_view subject, const PreparedWrite& write, db::Connection& backup,
                              db::Connection& telemetry, const DeadLetterSink& dlq, int attempt) {
  const db::DbWriteCommand& cmd = write.command;
  db::Connection& conn = write.target == db::DbKind::Backup ? backup : telemetry;
  if (write.position) {
    const WriteKey key = write_key(cmd);
    auto claimed = claim_row(conn, key, *write.position);
    if (!claimed) return report_write_failure(subject, write, claimed.error(), dlq, attempt);
    if (!*claimed) {
      log().info(
          "Skipped op {} for key/path '{}' in {} database: this write or a later one was applied already.",
          db::db_write_op_name(cmd.op()), key.row, db::db_kind_name(write.target));
      return WriteOutcome::Superseded;
    }
  }
  if (auto st = apply_db_write(conn, cmd); !st) {
    return report_write_failure(subject, write, st.error(), dlq, attempt);
  }
  log().info("Successfully executed op {} for key/path '{}' in {} database.", db::db_write_op_name(cmd.op()),
             cmd.key.empty() ? cmd.path : cmd.key, db::db_kind_name(write.target));
  return WriteOutcome::Applied;
}

WriteOutcome handle_db_write_message(std::string_view subject, std::string_view payload, db::Connection& backup,
                                     db::Connection& telemetry, const DeadLetterSink& dlq, int attempt) {
  const auto write = prepare_db_write(subject, payload, dlq);
  if (!write) return WriteOutcome::DeadLettered;
  return execute_db_write(subject, *write, backup, telemetry, dlq, attempt);
}

}  // namespace ledgerkeep
