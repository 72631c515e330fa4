#pragma once
// The database writer service: the stream and its durable pull consumer, the
// two database connections, and the loop that applies the messages in order,
// those fetched together in one transaction.

#include <asio.hpp>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/result.hpp"

namespace ledgerkeep {

inline constexpr const char* STREAM_NAME = "DB_WRITER";
inline constexpr const char* CONSUMER_NAME = "db-writer-consumer";
inline constexpr const char* DISPLAY_NAME = "Database Writer";
inline constexpr const char* HEARTBEAT_ID = "database_writer";

// "db.write.backup" and "db.write.telemetry", file storage. Acknowledged
// writes are removed (work-queue retention): nothing reads them again, and
// keeping them would fill the disk and leave session tokens on it in clear.
fenlatch_core::bus::StreamConfig db_writer_stream_config();
// Durable, explicit acknowledgement, at most five deliveries, all messages.
fenlatch_core::bus::ConsumerConfig db_writer_consumer_config();

// Gets or creates the durable consumer. When an earlier run left messages
// delivered but unacknowledged (it was killed), the consumer is made anew
// from the first unacknowledged message: the server would otherwise hand
// those back only after their acknowledgement wait, behind newer writes, and
// an older value could then overwrite a newer one.
asio::awaitable<fenlatch_core::Result<fenlatch_core::bus::ConsumerInfo>> prepare_consumer(
    const fenlatch_core::bus::JetStream& js, const fenlatch_core::bus::StreamInfo& stream);

// The stream and its consumer, as every start makes them; run again by the
// pull whenever the bus server is found without them.
asio::awaitable<fenlatch_core::Status> set_up_stream_and_consumer(fenlatch_core::bus::JetStream js);

// Applies messages until the sequence ends, those fetched together in one
// trip, after marking in the Backup database that the trip began
// (HandledCommands::mark_begun). The writes of the trip an earlier run
// marked and never ended (it died in it) are applied one at a time instead,
// each counted across starts: one that began MAX_WRITE_ATTEMPTS times, its
// trip included, without ending is given up and dead-lettered.
asio::awaitable<void> run_consumer_loop(fenlatch_core::bus::PullConsumer& messages,
                                        fenlatch_core::db::Connection& backup,
                                        fenlatch_core::db::Connection& telemetry,
                                        fenlatch_core::bus::Client dead_letters);

// The whole service; an error ends the program with status 1.
asio::awaitable<fenlatch_core::Status> run_db_writer();

}  // namespace ledgerkeep
