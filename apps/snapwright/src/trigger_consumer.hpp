#pragma once
// Backup triggers and remote commands that reach the worker through the
// bus's durable stream. A trigger starts a job here and is acknowledged only
// when the job has ended; while another job holds the slot it is handed back
// for redelivery ten seconds later, up to five deliveries in all. Remote
// commands go to start_remote_backup and are acknowledged once dispatched.
// A trigger or command addressed to another node is acknowledged and
// ignored; undecodable payloads are acknowledged and dropped.

#include <asio.hpp>

#include <chrono>
#include <memory>

#include "fenlatch_core/bus.hpp"
#include "remote_runner.hpp"

namespace snapwright {

inline constexpr const char* TRIGGER_STREAM = "BACKUP_SERVICE_STREAM";
inline constexpr const char* TRIGGER_CONSUMER = "backup-service-consumer";
inline constexpr const char* TRIGGER_SUBJECT = "trigger.backup";
inline constexpr const char* REMOTE_COMMAND_SUBJECTS = "commands.node.>";
inline constexpr std::int64_t TRIGGER_MAX_DELIVERIES = 5;
inline constexpr std::chrono::milliseconds BUSY_REDELIVERY_DELAY{10'000};

// Takes the consumer's messages one at a time until its sequence fails or
// ends; a triggered job runs in a task of its own meanwhile.
asio::awaitable<void> consume_control_messages(fenlatch_core::bus::PullConsumer messages,
                                               std::shared_ptr<const RemoteContext> ctx);

// The stream and the durable consumer on `client` (created when missing, used
// unchanged when present), then consume_control_messages. Ends quietly when
// any of the set-up fails: the messages then wait in the stream.
asio::awaitable<void> run_trigger_consumer(fenlatch_core::bus::Client client,
                                           std::shared_ptr<const RemoteContext> ctx);

}  // namespace snapwright
