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
#include <vector>

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "remote_runner.hpp"

namespace snapwright {

inline constexpr const char* TRIGGER_STREAM = "BACKUP_SERVICE_STREAM";
inline constexpr const char* TRIGGER_CONSUMER = "backup-service-consumer";
inline constexpr const char* TRIGGER_SUBJECT = fenlatch_core::subjects::BACKUP_TRIGGER;
inline constexpr std::int64_t TRIGGER_MAX_DELIVERIES = 5;
inline constexpr std::chrono::milliseconds BUSY_REDELIVERY_DELAY{10'000};
inline constexpr const char* REMOTE_COMMAND_PREFIX = fenlatch_core::subjects::NODE_COMMAND_PREFIX;

// How much the stream keeps. The worker removes from the stream every
// message it is done with (handled, dropped, let go), so the stream holds
// only what nobody has handled yet: a trigger waiting out its busy
// redelivery, a command stored while the worker was stopped. Anyone on the
// local bus, and anyone on the fleet's hub who learns this node's id (it
// travels in the node's telemetry subject), can send it messages; the bound
// keeps them from filling the node's disk, and when the stream is full a new
// message is refused and its publisher told, instead of a stored one
// vanishing. The worker handles well over a hundred messages a second, so the
// stream is full only while someone floods it: far more commands than the
// console sends one node in a day, each up to the bus's largest message
// (1 MiB). No age limit: a command stays until it is handled. The stream is
// made with the server's default retention (limits); one that exists keeps
// the retention it was made with, and only its subjects and limits change in
// place, so nothing it holds is ever moved or sent again.
inline constexpr fenlatch_core::bus::StreamLimits COMMAND_STREAM_LIMITS{.max_messages = 256,
                                                                        .max_bytes = 8 * 1024 * 1024,
                                                                        .max_age = std::chrono::seconds(0),
                                                                        .discard = fenlatch_core::bus::Discard::New};

// Why a remote command on `subject` is not for this node, or nothing when it
// is. A command names its node in the one token after "commands.node.": a
// deeper subject, a wildcard token or an empty one names no node, any id but
// this node's names another node, and a node without an id (not registered
// yet, or its row lost) cannot tell its own commands from the fleet's, so it
// runs none.
std::optional<std::string> remote_command_refusal(std::string_view subject, std::string_view own_node_id);
// The refusal of a node without an id, as remote_command_refusal gives it.
inline constexpr const char* NO_NODE_ID_REFUSAL = "this node has no node id";

// The subjects the worker's stream should have on a node whose id is
// `own_node_id`, given the subjects it has now: the trigger subject, and this
// node's own command subject once the node has an id that can name a subject.
// Every other node's commands are not even stored (over the fleet link the
// stream would otherwise keep every command of the fleet), and a node without
// an id keeps none. Subjects below "commands.node." that an earlier version
// put there (all nodes' commands) go, and so does the subject its
// interrupted replacement of the stream left ("BACKUP_SERVICE_STREAM.retired");
// any other subject of a stream shared with someone else stays.
std::vector<std::string> stream_subjects_for_node(const std::vector<std::string>& current,
                                                  std::string_view own_node_id);

// The stream, made with (or given) the subjects stream_subjects_for_node
// calls for on a node whose id is `own_node_id` and COMMAND_STREAM_LIMITS (as
// far as what it holds allows), and the durable consumer, made when missing
// and otherwise used as it is; as every start of the consumer makes them.
asio::awaitable<fenlatch_core::Result<fenlatch_core::bus::ConsumerInfo>> set_up_trigger_stream(
    const fenlatch_core::bus::JetStream& js, const std::string& own_node_id);

// What the consumer remembers across its resumes.
struct ConsumerMemory {
  // Deliveries of one message in all, as the durable consumer has it: a
  // trigger that finds the slot busy on its last delivery is let go for good
  // (it would otherwise hold a place in the stream that nothing frees).
  std::int64_t max_deliver = TRIGGER_MAX_DELIVERIES;
  // Commands refused for want of a node id have been logged once; cleared
  // when a command comes while the node has one.
  bool no_node_id_logged = false;
  // Messages on subjects the worker does not handle, removed so far.
  std::uint64_t foreign_removed = 0;
};

// Takes the consumer's messages one at a time until the consumer ends or a
// pull fails (logged by the shared consumer loop); a triggered job runs in a
// task of its own meanwhile. Each message is recorded as taken before it
// runs (it waits, kept in progress, while the Backup database refuses the
// record). Each message the worker is done with is recorded as handled (by
// its place in the stream; a trigger already once restic has saved its
// job's snapshot), then removed from the stream through `js` when the stream
// still holds it at that place (its stored time as fetched), then
// acknowledged; one on a subject the worker does not handle is removed too,
// with a log line. A delivery of a message recorded as handled is settled
// the same way without running it. `memory`, when given, is kept up to date.
asio::awaitable<fenlatch_core::bus::PullEnd> consume_control_messages(
    fenlatch_core::bus::PullConsumer& messages, fenlatch_core::bus::JetStream js,
    std::shared_ptr<const RemoteContext> ctx, std::shared_ptr<ConsumerMemory> memory = nullptr);

// Removes from the stream what its consumer will never deliver again: every
// message at or below its acknowledgement floor and, while no delivery
// waits for an acknowledgement or a redelivery, every message it has
// delivered. Yields how many it removed. Only a consumer of the worker's own
// kind (every subject, each message acknowledged on its own, delivery from
// the first message or from a given sequence on) says what it delivered: a
// consumer of that name with another selection is an error, and nothing is
// removed.
asio::awaitable<fenlatch_core::Result<std::uint64_t>> sweep_settled_messages(const fenlatch_core::bus::JetStream& js);

// The stream and the durable consumer on `client` (created when missing;
// when present used as they are, but for the stream's subjects and its
// COMMAND_STREAM_LIMITS), a sweep of what the consumer will not deliver
// again (sweep_settled_messages), then consume_control_messages. A consumer
// counts as missing only when the server says so: any other failure leaves
// everything as it is, and the set-up, the first one included, is logged and
// tried again, as when a pull fails later or the consumer ends (its
// subscription gone, the consumer deleted), so that the node is never cut
// off from its triggers and remote commands while the worker runs. A
// consumer made anew starts at the oldest message still stored: nothing
// handled stays stored. While the worker runs, the sweep is repeated every
// STREAM_UPKEEP_PERIOD, and a stream that held more than the bound when its
// limits were set gets the bound once it holds no more (lowering a stream's
// limit below what it holds makes the server drop its oldest messages). The stream's
// subjects follow this node's id (stream_subjects_for_node) while the worker
// runs: the Backup database's own files are watched (writes to the folder's
// other files do not wake the worker), and the id is read again when they
// change: at once, then at most once a quarter second while they keep
// changing, and once more when they have been quiet for a while (a commit
// becomes readable only once its writer has synced it). A node that
// registers (or is given another id) gets its commands from the moment the
// id is stored, whatever the rate of writes to the databases. Commands published for
// an id before the stream takes it are kept by no one (the stream cannot take
// the fleet's commands in case one becomes this node's). Where the database's
// folder cannot be watched, the id is read every NODE_ID_CHECK_PERIOD
// instead, on a connection kept open.
inline constexpr std::chrono::milliseconds NODE_ID_CHECK_PERIOD{200};
inline constexpr std::chrono::seconds STREAM_UPKEEP_PERIOD{10};
asio::awaitable<void> run_trigger_consumer(fenlatch_core::bus::Client client,
                                           std::shared_ptr<const RemoteContext> ctx);

}  // namespace snapwright
