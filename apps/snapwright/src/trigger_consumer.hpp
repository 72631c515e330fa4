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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "remote_runner.hpp"

namespace snapwright {

inline constexpr const char* TRIGGER_STREAM = "BACKUP_SERVICE_STREAM";
inline constexpr const char* TRIGGER_CONSUMER = "backup-service-consumer";
inline constexpr const char* TRIGGER_SUBJECT = "trigger.backup";
inline constexpr const char* REMOTE_COMMAND_SUBJECTS = "commands.node.>";
inline constexpr std::int64_t TRIGGER_MAX_DELIVERIES = 5;
inline constexpr std::chrono::milliseconds BUSY_REDELIVERY_DELAY{10'000};
inline constexpr const char* REMOTE_COMMAND_PREFIX = "commands.node.";

// Why a remote command on `subject` is not for this node, or nothing when it
// is. A command names its node in the one token after "commands.node.": a
// deeper subject, a wildcard token or an empty one names no node, and while
// this node has an id (`own_node_id` not empty) any other id names another
// node. Over the fleet link every node hears every node's commands.
std::optional<std::string> remote_command_refusal(std::string_view subject, std::string_view own_node_id);

// Takes the consumer's messages one at a time until the consumer ends or a
// pull fails (logged by the shared consumer loop); a triggered job runs in a
// task of its own meanwhile. `last_sequence`, when given, follows the stream
// sequence of the latest message taken.
asio::awaitable<fenlatch_core::bus::PullEnd> consume_control_messages(
    fenlatch_core::bus::PullConsumer& messages, std::shared_ptr<const RemoteContext> ctx,
    std::shared_ptr<std::uint64_t> last_sequence = nullptr);

// The stream and the durable consumer on `client` (created when missing, used
// unchanged when present), then consume_control_messages. Ends quietly when
// the first set-up fails: the messages then wait in the stream. A pull that
// fails later or a consumer that ends (its subscription gone, the consumer
// deleted) is logged and the consumer set up again, so that the node is never
// cut off from its triggers and remote commands while the worker runs. A
// consumer made anew then starts after the last message taken: the stream
// keeps what was handled, and a command must not run twice.
asio::awaitable<void> run_trigger_consumer(fenlatch_core::bus::Client client,
                                           std::shared_ptr<const RemoteContext> ctx);

}  // namespace snapwright
