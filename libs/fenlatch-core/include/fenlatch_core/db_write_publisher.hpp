#pragma once
// The producer side of the database-write bus: one local_config write handed
// to the database writer as a JetStream message, or written directly when
// the bus does not take it.

#include <asio.hpp>
#include <optional>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/result.hpp"

namespace fenlatch_core::db {

// Publishes a DbWriteCommand with only key and value on "db.write.backup"
// (Backup) or "db.write.telemetry" (any other kind), with the header
// "Nats-Msg-Id" = "db-write-<key>-<Unix time in ns>", and waits up to 5 s for
// the stream's acknowledgement. Without a client, or without an
// acknowledgement, the value is written into the target database directly.
// An error only when that direct write fails.
asio::awaitable<Status> publish_db_write(std::optional<bus::Client> client, std::string key,
                                         std::string value, DbKind target);

}  // namespace fenlatch_core::db
