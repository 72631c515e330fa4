#pragma once
// What one database-write message means: its target database (from the
// subject), its command (from the payload) and the SQL it runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"

namespace ledgerkeep {

inline constexpr const char* DLQ_SUBJECT = "db.write.dlq";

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

// Handles one message end to end: target, decode, statement, log lines.
// `attempt` counts from 1; the last allowed attempt dead-letters on failure.
WriteOutcome handle_db_write_message(std::string_view subject, std::string_view payload,
                                     fenlatch_core::db::Connection& backup,
                                     fenlatch_core::db::Connection& telemetry, const DeadLetterSink& dlq,
                                     int attempt = 1);

}  // namespace ledgerkeep
