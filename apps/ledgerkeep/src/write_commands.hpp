#pragma once
// What one database-write message means: its target database (from the
// subject), its command (from the payload) and the SQL it runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/subjects.hpp"

namespace ledgerkeep {

inline constexpr const char* DLQ_SUBJECT = fenlatch_core::subjects::DB_WRITE_DEAD_LETTERS;

// A subject ending in ".backup" selects Backup, else one ending in
// ".telemetry" selects Telemetry; any other subject has no target.
std::optional<fenlatch_core::db::DbKind> target_for_subject(std::string_view subject);

// The dead letter published for a message that cannot be applied.
struct DbWriteDeadLetter {
  std::string error;
  std::string subject;
  // {"error":"...","subject":"..."}, compact, in that order.
  std::string to_json() const;
};

enum class WriteOutcome {
  Applied,       // acknowledge
  Superseded,    // acknowledge; it or a later write of the same row was applied already
  WriteFailed,   // the statement failed; try the same message again
  DeadLettered,  // acknowledge; a dead letter was handed to the sink
};

// A message whose statement keeps failing is tried this many times in all,
// then dead-lettered. It is retried in place, before any later message, so
// that an older write can never land after a newer one for the same key.
inline constexpr int MAX_WRITE_ATTEMPTS = 5;

// Publishes a dead letter and waits until the bus client has taken it;
// failures are the sink's own business (they never change the outcome).
using DeadLetterSink = std::function<void(const DbWriteDeadLetter&)>;

// Runs the command's statement on the target connection.
fenlatch_core::Status apply_db_write(fenlatch_core::db::Connection& conn,
                                     const fenlatch_core::db::DbWriteCommand& cmd);

// The row a command writes: its table and its identity there. Every
// command sets one whole row, so the last write applied to a row decides
// its value.
struct WriteKey {
  std::string_view table;
  std::string_view row;
};
WriteKey write_key(const fenlatch_core::db::DbWriteCommand& cmd);

// A message whose target database and command are known.
struct PreparedWrite {
  fenlatch_core::db::DbKind target = fenlatch_core::db::DbKind::Backup;
  fenlatch_core::db::DbWriteCommand command;
  // Where the bus stream holds the message; nothing for a write that did
  // not come through the stream, which is then applied without the check
  // below.
  std::optional<fenlatch_core::bus::StreamPosition> position;
};

// Records `position` as the last write applied to its row (in
// `applied_db_writes` of the same file), unless the write is no later than
// the one recorded: its sequence and its stored time both at or before the
// recorded ones. True when recorded: the write is to be applied, in the same
// transaction. The stream orders the writes of every publisher, so this is
// publish order; a redelivery of an applied write, or of an older one whose
// acknowledgement the server forgot, is caught. Sequence numbers alone are
// not enough: a server that lost its last stored messages gives their
// numbers again, to writes stored later, whose time is after the recorded
// one. The record is written before the row so that the transaction takes
// the write lock first (waiting out another writer) rather than failing to
// turn a read into a write.
fenlatch_core::Result<bool> claim_row(fenlatch_core::db::Connection& conn, const WriteKey& key,
                                      const fenlatch_core::bus::StreamPosition& position);

// Selects the target from the subject and decodes the payload. A message that
// has no target or does not decode is dead-lettered (logged and handed to the
// sink) and yields nothing.
std::optional<PreparedWrite> prepare_db_write(std::string_view subject, std::string_view payload,
                                              const DeadLetterSink& dlq);

// Runs a prepared write's statement on its target connection and logs the
// outcome; a write from the stream first claims its row (above) and ends as
// superseded when it cannot. `attempt` counts from 1; the last allowed
// attempt dead-letters on failure. The caller owns the transaction around it,
// which must undo the claim when the statement fails.
WriteOutcome execute_db_write(std::string_view subject, const PreparedWrite& write,
                              fenlatch_core::db::Connection& backup, fenlatch_core::db::Connection& telemetry,
                              const DeadLetterSink& dlq, int attempt);

// Logs a failed attempt of a write (its statement, or the commit of its
// transaction) and decides: try again, or, on the last allowed attempt,
// dead-letter it with "Database write failed: <error>". A database held by
// another writer past its busy timeout (the desktop app in a long
// transaction) is waited for however long it takes: the write is not wrong,
// only early, and dropping it would lose it.
WriteOutcome report_write_failure(std::string_view subject, const PreparedWrite& write,
                                  const fenlatch_core::Error& error, const DeadLetterSink& dlq, int attempt);

// Handles one message end to end: target, decode, statement, log lines.
// `attempt` counts from 1; the last allowed attempt dead-letters on failure.
WriteOutcome handle_db_write_message(std::string_view subject, std::string_view payload,
                                     fenlatch_core::db::Connection& backup,
                                     fenlatch_core::db::Connection& telemetry, const DeadLetterSink& dlq,
                                     int attempt = 1);

}  // namespace ledgerkeep
