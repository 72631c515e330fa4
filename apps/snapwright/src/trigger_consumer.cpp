#include "trigger_consumer.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <variant>

#include "backup/progress_recorder.hpp"
#include "config/backup_request.hpp"
#include "config/host_identity.hpp"
#include "control/remote_command.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "fenlatch_core/file_watch.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "node_id_pacing.hpp"

namespace snapwright {

namespace bus = fenlatch_core::bus;
namespace runtime = fenlatch_core::runtime;
using fenlatch_core::Result;

namespace {

constexpr fenlatch_core::log::Target TRIGGER_LOG{"snapwright::trigger_consumer"};

// Well inside the server's acknowledgement wait (30 s): a remote start that
// waits on a slow cloud must not make the server hand the command out again.
constexpr auto IN_PROGRESS_PERIOD = std::chrono::seconds(10);
// Between the end of a consumer and the next attempt to set it up again.
constexpr auto RESUME_WAIT = std::chrono::seconds(2);

// The worker's consumer as its set-up makes it: every subject of the
// stream, each message acknowledged on its own.
bus::ConsumerConfig trigger_consumer_config() {
  return bus::ConsumerConfig(TRIGGER_CONSUMER, TRIGGER_MAX_DELIVERIES);
}

// A command that names a node other than this one (when this node has an id)
// is not for this worker: without this check one command would start a
// backup on every node that hears it.
bool meant_for_another_node(const std::string& named_node, const std::string& own) {
  if (named_node.empty() || own.empty() || own == named_node) return false;
  TRIGGER_LOG.info("[Backup Service NATS] Ignoring backup command meant for node {} (this node is {}).",
                   named_node, own);
  return true;
}

// This node's id ("" when it has none), read from the database.
asio::awaitable<std::string> read_own_node_id() {
  auto read = [] { return local_node_id(); };
  co_return co_await runtime::run_blocking(read);
}

// What the worker handled of the command stream, by place (sequence and
// stored time): a command the bus server hands out again after it forgot
// its settle (a server killed, or started on an older store) is settled
// without running it again.
const std::shared_ptr<const bus::HandledCommands>& command_record() {
  static const auto record = std::make_shared<const bus::HandledCommands>(std::string(TRIGGER_STREAM));
  return record;
}

enum class Removal {
  // Removed now, or no longer stored.
  Removed,
  // The stream stores another message at that sequence: its server lost its
  // store and gave the sequence out again.
  NotIt,
  // The server could not be asked.
  Failed,
};

// Removes the message stored at `position` only when it is the one stored
// there then: a sequence alone may name a newer message.
asio::awaitable<std::pair<Removal, std::string>> remove_if_still_it(const bus::JetStream& js,
                                                                    bus::StreamPosition position) {
  std::string stream(TRIGGER_STREAM);
  Result<std::optional<bus::StoredMessage>> stored =
      co_await js.stored_message(std::move(stream), position.sequence);
  if (!stored) co_return std::pair(Removal::Failed, stored.error().message);
  if (!*stored) co_return std::pair(Removal::Removed, std::string());
  if ((*stored)->stored_at_ns != position.stored_at_ns) co_return std::pair(Removal::NotIt, std::string());
  std::string again(TRIGGER_STREAM);
  fenlatch_core::Status removed = co_await js.delete_message(std::move(again), position.sequence);
  if (!removed) co_return std::pair(Removal::Failed, removed.error().message);
  co_return std::pair(Removal::Removed, std::string());
}

void say_not_it(bus::StreamPosition position) {
  TRIGGER_LOG.warn(
      "[Backup Service NATS] Left message {} in the command stream: the stream now holds another message "
      "there "
      "than the command handled (the bus server lost its store and gave the sequence out again).",
      position.sequence);
}

void acknowledge(const bus::Message& message, bool let_go) {
  fenlatch_core::Status acked = let_go ? message.term() : message.ack();
  if (!acked) {
    TRIGGER_LOG.warn(
        "[Backup Service NATS] Could not acknowledge message {} of the command stream: {}; its next delivery "
        "is "
        "settled without running it.",
        message.stream_sequence().value_or(0), acked.error().message);
  }
}

// Records a message the worker is done with as handled, removes it from the
// stream, then acknowledges it ("+TERM" with `let_go`). Recorded first, and
// kept in progress until the record is in the database: a command handled
// once never runs again, even when the server forgets the removal and the
// acknowledgement (a server killed, or started again on an older store, a
// consumer made anew) or the worker dies between the steps. Removed before
// the acknowledgement: the other order would leave such a message stored,
// holding a place. Only the message handled is removed and acknowledged,
// however long ago it was fetched: a server that lost its store gives its
// sequences out again, so the message stored at the sequence is removed only
// when its stored time is the one the message was fetched with, and the
// newer message there is left for its own delivery. A removal the server
// does not answer is left to the record: the next delivery of the message is
// settled here again without running it. `taken` is the connection's count
// of returns to the server when the handling began.
asio::awaitable<void> settle_for_good(bus::JetStream js, bus::Message message, std::uint64_t taken,
                                      bool let_go = false) {
  const std::optional<bus::StreamPosition> position = message.stream_position();
  if (!position) {
    acknowledge(message, let_go);
    co_return;
  }
  co_await bus::record_handled(message, command_record().get(), TRIGGER_LOG);
  std::pair<Removal, std::string> outcome = co_await remove_if_still_it(js, *position);
  switch (outcome.first) {
    case Removal::Removed:
      acknowledge(message, let_go);
      break;
    case Removal::NotIt:
      say_not_it(*position);
      break;
    case Removal::Failed: {
      TRIGGER_LOG.warn(
          "[Backup Service NATS] Could not remove message {} from the command stream: {}; its next delivery is "
          "settled without running it.",
          position->sequence, outcome.second);
      // A server that refuses the removal but has run all along since the
      // handling began takes the acknowledgement, and the sweep removes the
      // message later; after a return, the acknowledgement could settle
      // another message the new server keeps at that sequence.
      const bus::LinkState link = js.link_state();
      if (link.connected && link.reconnects == taken) acknowledge(message, let_go);
      break;
    }
  }
}

asio::awaitable<void> give_back_take(const bus::Message& message) {
  const std::optional<bus::StreamPosition> position = message.stream_position();
  if (!position) co_return;
  fenlatch_core::Status given_back = co_await command_record()->untake(*position);
  if (!given_back) {
    TRIGGER_LOG.warn(
        "[Backup Service NATS] Could not take back the record of message {} of the command stream as taken: {}; "
        "this refusal counts toward its delivery limit.",
        position->sequence, given_back.error().message);
  }
}

asio::awaitable<void> run_triggered_job_and_ack(StartedJob job, bus::Message message, bus::JetStream js,
                                                std::shared_ptr<const RemoteContext> ctx, std::uint64_t taken) {
  using namespace asio::experimental::awaitable_operators;
  // The job reports its own outcome; the trigger is settled either way. A
  // backup outlasts the server's acknowledgement wait, so the trigger is
  // kept in progress until then: otherwise the server hands it out again
  // while its own job runs, and the copy that finds the slot free once the
  // job is over starts the same backup a second time. The trigger counts as
  // handled once restic has saved the job's snapshot: a worker that dies in
  // the steps after it (statistics, maintenance) must not make a second
  // snapshot of the job when the trigger comes back.
  job.snapshot_saved = [&message]() -> asio::awaitable<void> {
    return bus::record_handled(message, command_record().get(), TRIGGER_LOG);
  };
  auto job_run = run_started_job(std::move(job), std::move(ctx));
  auto keep = bus::keep_in_progress(message, IN_PROGRESS_PERIOD);
  co_await (std::move(job_run) || std::move(keep));
  co_await settle_for_good(std::move(js), std::move(message), taken);
}

asio::awaitable<void> handle_trigger(bus::Message message, bus::JetStream js,
                                     std::shared_ptr<const RemoteContext> ctx,
                                     std::shared_ptr<ConsumerMemory> memory, std::uint64_t taken) {
  TRIGGER_LOG.info("Received trigger.backup request.");
  Result<control::BackupTriggerCommand> trigger = control::decode_backup_trigger(message.data());
  if (!trigger) {
    co_await settle_for_good(js, std::move(message), taken);
    co_return;
  }
  std::string own;
  if (!trigger->node_id.empty()) own = co_await read_own_node_id();
  if (meant_for_another_node(trigger->node_id, own)) {
    co_await settle_for_good(js, std::move(message), taken);
    co_return;
  }
  std::string job_id =
      trigger->job_id.empty() ? "cloud-" + std::to_string(config::now_unix_seconds()) : trigger->job_id;
  std::vector<std::string> paths = std::move(trigger->source_directories);
  if (paths.empty()) {
    auto active = [] { return config::list_active_backup_locations(); };
    Result<std::vector<std::string>> listed = co_await runtime::run_blocking(active);
    if (listed) paths = std::move(*listed);
  }
  auto read_credentials = [] { return job_vault_credentials(); };
  Result<VaultCredentials> credentials = co_await runtime::run_blocking(read_credentials);
  if (!credentials) {
    // Writing under a password nobody keeps would lose the backup; the
    // trigger is dropped with the reason instead.
    TRIGGER_LOG.error(
        "[Backup Service NATS] Trigger for job {} dropped: default repository password unavailable: {}",
        job_id, credentials.error().message);
    co_await settle_for_good(js, std::move(message), taken);
    co_return;
  }

  StartedJob job;
  {
    auto locked = co_await ctx->slot->lock();
    auto claimed = locked.claim_for_backup(job_id);
    if (!claimed) {
      const std::uint64_t delivery = message.delivery_count().value_or(1);
      if (memory->max_deliver > 0 && delivery >= static_cast<std::uint64_t>(memory->max_deliver)) {
        // No delivery is left to wait for: the trigger goes now, instead of
        // holding a place in the queue that nothing would ever free.
        co_await settle_for_good(js, std::move(message), taken, /*let_go=*/true);
        TRIGGER_LOG.warn(
            "[Backup Service NATS] Trigger for job {} dropped: another job held the slot through all {} of its "
            "deliveries.",
            job_id, delivery);
      } else {
        // Refused for now, not begun: the record counts only handlings that
        // began toward the trigger's delivery limit, while the server's own
        // count goes on counting this delivery.
        co_await give_back_take(message);
        (void)message.nak_with_delay(BUSY_REDELIVERY_DELAY);
      }
      co_return;
    }
    job.claim = std::move(claimed->first);
    job.cancel = std::move(claimed->second);
  }
  job.job_id = std::move(job_id);
  job.paths = std::move(paths);
  job.vault_path = std::move(credentials->path);
  job.vault_password = std::move(credentials->password);
  job.is_manual = false;
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn_task(
      executor, "triggered backup job",
      run_triggered_job_and_ack(std::move(job), std::move(message), std::move(js), ctx, taken));
}

asio::awaitable<void> handle_remote_command(bus::Message message, bus::JetStream js,
                                            std::shared_ptr<const RemoteContext> ctx,
                                            std::shared_ptr<ConsumerMemory> memory, std::uint64_t taken) {
  TRIGGER_LOG.info("[Backup Service NATS] Received remote command on subject: {}", message.subject());
  const std::string subject(message.subject());
  const std::string own = co_await read_own_node_id();
  if (!own.empty()) memory->no_node_id_logged = false;
  if (std::optional<std::string> refusal = remote_command_refusal(subject, own)) {
    // Without an id every command of the fleet is refused: one line says so
    // until the node has an id, not one per command.
    const bool for_want_of_id = *refusal == NO_NODE_ID_REFUSAL;
    if (!for_want_of_id || !memory->no_node_id_logged) {
      TRIGGER_LOG.info("[Backup Service NATS] Ignoring remote command on subject {}: {}.", subject, *refusal);
      if (for_want_of_id) {
        memory->no_node_id_logged = true;
        TRIGGER_LOG.info(
            "[Backup Service NATS] Remote commands are ignored until this node has a node id; further ones are "
            "not logged.");
      }
    }
    co_await settle_for_good(js, std::move(message), taken);
    co_return;
  }
  std::optional<RemoteStart> start;
  if (auto envelope = control::decode_control_command_payload(message.data())) {
    if (auto* trigger = std::get_if<control::BackupTriggerCommand>(&envelope->command)) {
      if (!meant_for_another_node(trigger->node_id, own)) {
        start.emplace();
        start->job_id = trigger->job_id;
        start->source_paths = trigger->source_directories;
        start->run_id = generated_run_id(trigger->job_id);
      }
    }
  } else if (auto command = control::read_remote_command(message.data())) {
    if (auto* request = std::get_if<control::TriggerBackupRequest>(&*command)) {
      start.emplace();
      start->job_id = request->job_id;
      start->source_paths = request->source_paths;
      start->run_id = request->run_id;
      start->tenant_id = request->tenant_id;
    }
  }
  if (start) co_await start_remote_backup(std::move(*start), ctx);
  co_await settle_for_good(js, std::move(message), taken);
}

}  // namespace

std::optional<std::string> remote_command_refusal(std::string_view subject, std::string_view own_node_id) {
  if (subject.rfind(REMOTE_COMMAND_PREFIX, 0) != 0) return std::string("not a remote command subject");
  const std::string_view node = subject.substr(std::string_view(REMOTE_COMMAND_PREFIX).size());
  if (node.empty() || node.find('.') != std::string_view::npos || node == "*" || node == ">") {
    return std::string("it names no single node");
  }
  if (own_node_id.empty()) return std::string(NO_NODE_ID_REFUSAL);
  if (node != own_node_id) {
    return "it is addressed to node " + std::string(node) + " (this node is " + std::string(own_node_id) +
           ")";
  }
  return std::nullopt;
}

std::vector<std::string> stream_subjects_for_node(const std::vector<std::string>& current,
                                                  std::string_view own_node_id) {
  // A subject an earlier version's interrupted replacement of the stream
  // left behind: nobody publishes on it.
  const std::string retired = std::string(TRIGGER_STREAM) + ".retired";
  std::vector<std::string> out;
  for (const auto& subject : current) {
    if (subject.rfind(REMOTE_COMMAND_PREFIX, 0) == 0 || subject == retired) continue;
    if (std::find(out.begin(), out.end(), subject) == out.end()) out.push_back(subject);
  }
  if (std::find(out.begin(), out.end(), TRIGGER_SUBJECT) == out.end()) {
    out.insert(out.begin(), std::string(TRIGGER_SUBJECT));
  }
  if (backup::is_subject_token(own_node_id)) out.push_back(REMOTE_COMMAND_PREFIX + std::string(own_node_id));
  return out;
}

asio::awaitable<bus::PullEnd> consume_control_messages(bus::PullConsumer& messages, bus::JetStream js,
                                                       std::shared_ptr<const RemoteContext> ctx,
                                                       std::shared_ptr<ConsumerMemory> memory) {
  if (!memory) memory = std::make_shared<ConsumerMemory>();
  bus::MessageHandler handle = [ctx, memory, js](bus::Message& message) -> asio::awaitable<void> {
    const std::string subject(message.subject());
    const std::uint64_t taken = js.link_state().reconnects;
    if (subject == TRIGGER_SUBJECT) {
      // The trigger's job takes the message over and settles it at its end.
      co_await handle_trigger(std::move(message), js, ctx, memory, taken);
    } else if (subject.rfind(REMOTE_COMMAND_PREFIX, 0) == 0) {
      co_await handle_remote_command(std::move(message), js, ctx, memory, taken);
    } else {
      // A subject the stream was given by someone else: nothing here runs
      // it, and left stored it would hold a place of the stream for good.
      const std::uint64_t sequence = message.stream_sequence().value_or(0);
      co_await settle_for_good(js, std::move(message), taken);
      ++memory->foreign_removed;
      TRIGGER_LOG.warn(
          "[Backup Service NATS] Removed message {} on subject {} from the command stream: this worker does not "
          "handle that subject ({} such messages removed).",
          sequence, subject, memory->foreign_removed);
    }
  };
  bus::HandledGuard guard;
  guard.handled = command_record();
  guard.settle = [js](bus::Message& message) -> asio::awaitable<void> {
    return settle_for_good(js, std::move(message), js.link_state().reconnects);
  };
  guard.give_up = [js](bus::Message& message) -> asio::awaitable<void> {
    return settle_for_good(js, std::move(message), js.link_state().reconnects, /*let_go=*/true);
  };
  guard.js = js;
  co_return co_await bus::consume_one_at_a_time(messages, TRIGGER_LOG, std::move(handle), IN_PROGRESS_PERIOD,
                                                /*stop_on_error=*/true, std::move(guard));
}

asio::awaitable<Result<std::uint64_t>> sweep_settled_messages(const bus::JetStream& js) {
  std::string stream_name(TRIGGER_STREAM);
  std::string durable(TRIGGER_CONSUMER);
  auto consumer = co_await js.consumer_info(std::move(stream_name), std::move(durable));
  if (!consumer) co_return consumer.error();
  // Only what the worker's own consumer delivered and saw settled goes: a
  // consumer of its name with a subject filter, another acknowledgement or
  // a start at the newest messages moves its floor past messages it never
  // delivered; one made anew from a given sequence delivered nothing below
  // it.
  const std::optional<std::string> other = bus::unlike_wanted(*consumer, trigger_consumer_config());
  std::uint64_t from = consumer->delivers_from_first ? 1 : consumer->start_sequence;
  if (other || from == 0) {
    co_return fenlatch_core::Error("consumer " + std::string(TRIGGER_CONSUMER) + " is not the worker's own (" +
                                   other.value_or("it starts at the stream's newest messages") +
                                   "); nothing was removed");
  }
  // A message whose deliveries all ran out without a settle leaves the
  // consumer's pending deliveries but stays stored, and the floor does not
  // move past it; with nothing pending, no message delivered so far can come
  // again. What an earlier version acknowledged and left stored goes too.
  const std::uint64_t last =
      consumer->ack_pending == 0 ? std::max(consumer->delivered_stream, consumer->ack_floor_stream)
                                 : consumer->ack_floor_stream;
  std::uint64_t removed = 0;
  while (from <= last) {
    std::string stream(TRIGGER_STREAM);
    Result<std::optional<std::uint64_t>> next = co_await js.next_stored_sequence(std::move(stream), from);
    if (!next) co_return next.error();
    if (!*next || **next > last) break;
    std::string again(TRIGGER_STREAM);
    fenlatch_core::Status gone = co_await js.delete_message(std::move(again), **next);
    if (!gone) co_return gone.error();
    ++removed;
    from = **next + 1;
  }
  co_return removed;
}

namespace {

// The limits the stream's settings may carry now: the bound, unless the
// stream holds more than it (an earlier version's stream, kept without
// one): the server would make room at once by dropping its oldest messages,
// unhandled ones among them. Such a stream keeps its limits until the worker
// has handled enough of what it holds.
bus::StreamLimits limits_for(const bus::StreamInfo& stream) {
  const bool fits = stream.messages <= static_cast<std::uint64_t>(COMMAND_STREAM_LIMITS.max_messages) &&
                    stream.bytes <= static_cast<std::uint64_t>(COMMAND_STREAM_LIMITS.max_bytes);
  return fits ? COMMAND_STREAM_LIMITS : stream.limits;
}

// Says in the log that the stream is bounded now.
void log_bound(const bus::StreamInfo& before) {
  TRIGGER_LOG.info(
      "[Backup Service NATS] The command stream now keeps at most {} messages and {} bytes, refusing new ones "
      "beyond (it held {} messages, {} bytes).",
      COMMAND_STREAM_LIMITS.max_messages, COMMAND_STREAM_LIMITS.max_bytes, before.messages, before.bytes);
}

// The stream, made with (or given) the subjects this node's id calls for and
// the limits of what it keeps. An existing stream is changed in place only.
asio::awaitable<fenlatch_core::Status> align_trigger_stream(const bus::JetStream& js, const std::string& own) {
  const std::vector<std::string> none;
  bus::StreamConfig stream_config(TRIGGER_STREAM, stream_subjects_for_node(none, own));
  stream_config.limits = COMMAND_STREAM_LIMITS;
  auto stream = co_await js.get_or_create_stream(std::move(stream_config));
  if (!stream) co_return stream.error();
  std::vector<std::string> wanted = stream_subjects_for_node(stream->subjects, own);
  const bus::StreamLimits limits = limits_for(*stream);
  const bool subjects_change = wanted != stream->subjects;
  const bool limits_change = stream->limits != limits;
  if (!subjects_change && !limits_change) co_return fenlatch_core::Status();
  bus::StreamConfig update(TRIGGER_STREAM, std::move(wanted));
  update.limits = limits;
  auto updated = co_await js.update_stream(std::move(update));
  if (!updated) co_return updated.error();
  if (limits_change) log_bound(*stream);
  if (!subjects_change) co_return fenlatch_core::Status();
  if (backup::is_subject_token(own)) {
    TRIGGER_LOG.info("[Backup Service NATS] The command stream now keeps the commands for node {} only.", own);
  } else {
    TRIGGER_LOG.info(
        "[Backup Service NATS] This node has no node id: the command stream keeps no remote commands until it "
        "has one.");
  }
  co_return fenlatch_core::Status();
}

// The bound for a stream that held more than it when its limits were last
// looked at, once it fits; its subjects stay as they are.
asio::awaitable<fenlatch_core::Status> bound_trigger_stream(const bus::JetStream& js) {
  std::string name(TRIGGER_STREAM);
  auto stream = co_await js.stream_info(std::move(name));
  if (!stream) co_return stream.error();
  const bus::StreamLimits limits = limits_for(*stream);
  if (stream->limits == limits) co_return fenlatch_core::Status();
  bus::StreamConfig update(TRIGGER_STREAM, stream->subjects);
  update.limits = limits;
  auto updated = co_await js.update_stream(std::move(update));
  if (!updated) co_return updated.error();
  log_bound(*stream);
  co_return fenlatch_core::Status();
}

}  // namespace

asio::awaitable<Result<bus::ConsumerInfo>> set_up_trigger_stream(const bus::JetStream& js,
                                                                 const std::string& own_node_id) {
  fenlatch_core::Status aligned = co_await align_trigger_stream(js, own_node_id);
  if (!aligned) co_return aligned.error();
  // An existing consumer is used as it is, unacknowledged triggers included:
  // the server hands those back after their acknowledgement wait.
  bus::ConsumerConfig consumer_config = trigger_consumer_config();
  co_return co_await js.get_or_create_consumer(TRIGGER_STREAM, std::move(consumer_config));
}

namespace {

// Sweeps the stream, logging what went.
asio::awaitable<fenlatch_core::Status> sweep_and_log(const bus::JetStream& js) {
  Result<std::uint64_t> swept = co_await sweep_settled_messages(js);
  if (!swept) co_return swept.error();
  if (*swept > 0) {
    TRIGGER_LOG.info(
        "[Backup Service NATS] Removed {} messages from the command stream that its consumer will not deliver "
        "again (handled already, or all their deliveries ran out).",
        *swept);
  }
  co_return fenlatch_core::Status();
}

// The pull subscription of the worker's consumer and the stream's owner.
struct TriggerConsumer {
  bus::PullConsumer messages;
  bus::JetStream js;
};

// The stream, the durable consumer and its pull subscription, with what the
// consumer will not deliver again swept from the stream first.
asio::awaitable<Result<TriggerConsumer>> open_trigger_consumer(const bus::Client& client,
                                                               std::shared_ptr<ConsumerMemory> memory,
                                                               std::string* aligned_for = nullptr) {
  auto js = client.jetstream(std::chrono::seconds(5));
  if (!js) co_return js.error();
  const std::string own = co_await read_own_node_id();
  auto consumer = co_await set_up_trigger_stream(*js, own);
  if (!consumer) co_return consumer.error();
  if (aligned_for != nullptr) *aligned_for = own;
  memory->max_deliver = consumer->max_deliver;
  // What an earlier run left stored goes before the first pull. Only places
  // are at stake (the consumer delivers none of it again): a failure is
  // logged and the next sweep tries again.
  fenlatch_core::Status swept = co_await sweep_and_log(*js);
  if (!swept) {
    TRIGGER_LOG.warn("[Backup Service NATS] Failed to sweep the command stream: {}", swept.error().message);
  }
  bus::PullOptions pull;  // batches of 200, 30 s expiry, idle heartbeat
  auto subscribed = co_await js->pull_subscribe(TRIGGER_STREAM, TRIGGER_CONSUMER, pull);
  if (!subscribed) co_return subscribed.error();
  TriggerConsumer opened;
  opened.messages = std::move(subscribed).value();
  opened.js = *js;
  co_return opened;
}

// This node's id for the looks of follow_node_id, read on one connection
// kept between them: opening the database costs far more than reading the
// row. The connection is opened anew when its file was replaced under the
// worker, and every CONNECTION_LOOKS looks in any case (the database folder
// itself may have changed). The database is opened as it is: a look makes
// and changes nothing there, so that it cannot spoil or forestall a
// database that is being put in place (a folder restored from another
// machine, copied in file by file) while the worker looks.
class NodeIdLooks {
 public:
  // The id ("" when none is stored); nothing when the database could not
  // be read this time (a failed look changes nothing).
  std::optional<std::string> look() {
    if (looks_ % CONNECTION_LOOKS == 0 || (conn_ && !still_opened_file())) conn_.reset();
    ++looks_;
    if (!conn_) {
      auto opened = fenlatch_core::db::get_existing_db_connection_for(fenlatch_core::db::DbKind::Backup);
      if (!opened) return std::nullopt;
      conn_.emplace(std::move(opened).value());
      const char* file = sqlite3_db_filename(conn_->raw(), "main");
      path_ = file != nullptr ? file : "";
      struct stat st {};
      opened_file_ = ::stat(path_.c_str(), &st) == 0 ? std::optional(std::pair(st.st_dev, st.st_ino)) : std::nullopt;
    }
    // A commit that has reached the write-ahead log is readable only once
    // its writer has synced the log, which no watch sees and which a busy
    // disk can make last a second or more. Asking for the write lock waits
    // for that writer to finish (up to the connection's busy timeout);
    // nothing is written under it. Without the lock, what is committed is
    // read as it is.
    const bool locked = conn_->exec("BEGIN IMMEDIATE").ok();
    auto value = fenlatch_core::db::get_config_val(*conn_, "node_id");
    if (locked) (void)conn_->exec("ROLLBACK");
    if (!value) {
      // A database that opened but cannot be read (a companion refused, say)
      // is said; a missing one is not, as that is where a fresh node starts.
      TRIGGER_LOG.warn("[Backup Service NATS] Could not read this node's id from the Backup database: {}",
                       value.error().message);
      conn_.reset();
      return std::nullopt;
    }
    return value->value_or(std::string());
  }

 private:
  bool still_opened_file() const {
    struct stat st {};
    return opened_file_ && ::stat(path_.c_str(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == *opened_file_;
  }

  static constexpr std::uint64_t CONNECTION_LOOKS = 50;
  std::filesystem::path path_;
  std::optional<fenlatch_core::db::Connection> conn_;
  std::optional<std::pair<dev_t, ino_t>> opened_file_;
  std::uint64_t looks_ = 0;
};

// The Backup database's files, watched so that an id the desktop app stores
// is followed at once. Nothing when the folder cannot be watched; the looks
// then come every NODE_ID_CHECK_PERIOD. The failure is logged once until a
// watch succeeds (`failure_logged`): the attempts repeat every ten seconds.
asio::awaitable<std::unique_ptr<fenlatch_core::file_watch::FolderWatch>> watch_backup_database(
    bool& failure_logged) {
  auto where = [] { return fenlatch_core::db::get_db_path_for(fenlatch_core::db::DbKind::Backup); };
  const std::filesystem::path path = co_await runtime::run_blocking(where);
  const std::string name = path.filename().string();
  // Each way a write can reach the file: its write-ahead log (the suite's
  // mode), a rollback journal, or the file itself.
  std::vector<std::string> names{name, name + "-wal", name + "-journal"};
  const auto executor = co_await asio::this_coro::executor;
  auto watch = fenlatch_core::file_watch::FolderWatch::open(executor, path.parent_path(), std::move(names));
  if (!watch) {
    if (std::exchange(failure_logged, true)) co_return nullptr;
    TRIGGER_LOG.warn("[Backup Service NATS] {}; this node's id is looked at every {} ms instead.",
                     watch.error().message, NODE_ID_CHECK_PERIOD.count());
    co_return nullptr;
  }
  failure_logged = false;
  co_return std::move(watch).value();
}

// How long a watched database may stay quiet before the stream is looked at
// anyway: a resumed consumer's set-up may have given it an id read a moment
// earlier.
constexpr auto NODE_ID_RECHECK_PERIOD = std::chrono::seconds(10);
// Unwatched looks between two such looks at the stream, and between two
// attempts to watch the database again.
constexpr std::uint64_t RECHECK_LOOKS = NODE_ID_RECHECK_PERIOD / NODE_ID_CHECK_PERIOD;
// The database is looked at no more often than once per LOOK_INTERVAL,
// whatever the rate of writes (the desktop app's, the database writer's, a
// backup's progress rows): a change that comes at least that long after the
// last look is looked at at once, one that comes sooner waits for the
// interval to end, together with whatever else changed meanwhile.
constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(250);
// Every burst of changes gets one more look this long after its last
// change: a look waits for a writer's commit only as long as the busy
// timeout, and a file put in place of the database holds no lock at all.
constexpr auto SETTLED_LOOK_DELAY = std::chrono::milliseconds(750);

// Gives the stream the subjects of this node's id whenever the id changes
// (registration, another id, a lost row): only this node's commands are
// stored, and a new id's from the moment it is stored.
asio::awaitable<void> follow_node_id(bus::Client client, std::string aligned_at_start) {
  using fenlatch_core::file_watch::Wait;
  using Clock = std::chrono::steady_clock;
  auto looks = std::make_shared<NodeIdLooks>();
  std::optional<std::string> aligned_for = std::move(aligned_at_start);
  std::unique_ptr<fenlatch_core::file_watch::FolderWatch> watch;
  std::uint64_t unwatched_looks = 0;
  bool watch_failure_logged = false;
  NodeIdLookPacing pacing(LOOK_INTERVAL, SETTLED_LOOK_DELAY);
  // A failing stream request is logged once until one succeeds: the looks
  // can come several times a second.
  bool failing = false;
  for (;;) {
    bool recheck = false;
    bool opened_now = false;
    if (!watch && unwatched_looks % RECHECK_LOOKS == 0) {
      watch = co_await watch_backup_database(watch_failure_logged);
      opened_now = watch != nullptr;
      if (opened_now) pacing.watching(Clock::now());
    }
    if (opened_now) {
      // Looked at below.
    } else if (watch) {
      const std::optional<Clock::time_point> due = pacing.next_look();
      Wait seen = Wait::Quiet;
      if (pacing.change_owed()) {
        // Changes that come meanwhile wait unread in the system's queue.
        co_await runtime::sleep_for(*due - Clock::now());
        seen = watch->poll();
        if (seen == Wait::Changed) (void)pacing.changed(Clock::now());
      } else {
        const Clock::duration limit =
            due ? std::max(Clock::duration::zero(), *due - Clock::now()) : Clock::duration(NODE_ID_RECHECK_PERIOD);
        seen = co_await watch->wait(limit);
        if (seen == Wait::Changed && !pacing.changed(Clock::now())) continue;
        // Quiet: the burst's settled look, or after a long quiet a look at
        // the stream too.
        if (seen == Wait::Quiet) recheck = !due;
      }
      if (seen == Wait::Failed) {
        // The folder was removed or replaced: watched again at once, and
        // looked at now in case its new files hold another id.
        watch.reset();
        unwatched_looks = 0;
        pacing.watch_lost();
      }
    } else {
      co_await runtime::sleep_for(NODE_ID_CHECK_PERIOD);
      recheck = ++unwatched_looks % RECHECK_LOOKS == 0;
    }
    if (recheck) aligned_for.reset();
    pacing.looked(Clock::now());
    auto read = [looks] { return looks->look(); };
    std::optional<std::string> own = co_await runtime::run_blocking(read);
    // A look that could not read the database, or a stream that could not
    // be given the id's subjects, is tried again a settle delay later rather
    // than at the next change, which may be long in coming.
    if (!own) {
      if (watch) pacing.watching(Clock::now());
      continue;
    }
    if (aligned_for == *own) continue;
    auto js = client.jetstream(std::chrono::seconds(5));
    fenlatch_core::Status aligned = js ? fenlatch_core::Status() : fenlatch_core::Status(js.error());
    if (js) aligned = co_await align_trigger_stream(*js, *own);
    if (aligned) {
      aligned_for = std::move(*own);
      failing = false;
      continue;
    }
    if (watch) pacing.watching(Clock::now());
    if (!failing) {
      failing = true;
      TRIGGER_LOG.error("[Backup Service NATS] Failed to set the command stream's subjects: {}",
                        aligned.error().message);
    }
  }
}

// Frees, while the worker runs, what the handling of each message cannot:
// messages whose deliveries all ran out without a settle (the worker killed
// while it handled them), messages whose removal failed, and an earlier
// version's leftovers; and puts the bound in place on a stream that held too
// much for it at the set-up. A failing look is logged once until one
// succeeds.
asio::awaitable<void> keep_stream_up(bus::Client client) {
  bool failing = false;
  for (;;) {
    co_await runtime::sleep_for(STREAM_UPKEEP_PERIOD);
    auto js = client.jetstream(std::chrono::seconds(5));
    if (!js) continue;
    fenlatch_core::Status done = co_await sweep_and_log(*js);
    if (done) done = co_await bound_trigger_stream(*js);
    if (done) {
      failing = false;
    } else if (!std::exchange(failing, true)) {
      TRIGGER_LOG.warn("[Backup Service NATS] Failed to tidy the command stream: {}", done.error().message);
    }
  }
}

}  // namespace

asio::awaitable<void> run_trigger_consumer(bus::Client client, std::shared_ptr<const RemoteContext> ctx) {
  std::string aligned_for;
  auto memory = std::make_shared<ConsumerMemory>();
  Result<TriggerConsumer> consumer = co_await open_trigger_consumer(client, memory, &aligned_for);
  while (!consumer) {
    // Whatever failed (a busy server answering late, a refused request),
    // the stream and its consumer are as they were: nothing is lost by
    // waiting, and without a consumer the node hears no trigger.
    TRIGGER_LOG.error(
        "[Backup Service NATS] Failed to set up the trigger and remote-command consumer: {}. Retrying in 2s...",
        consumer.error().message);
    co_await runtime::sleep_for(RESUME_WAIT);
    consumer = co_await open_trigger_consumer(client, memory, &aligned_for);
  }
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn_task(executor, "command stream subjects", follow_node_id(client, std::move(aligned_for)));
  runtime::spawn_task(executor, "command stream upkeep", keep_stream_up(client));
  for (;;) {
    const bus::PullEnd end = co_await consume_control_messages(consumer->messages, consumer->js, ctx, memory);
    if (end == bus::PullEnd::Ended) {
      TRIGGER_LOG.error("[Backup Service NATS] Trigger and remote-command consumer ended. Resuming in 2s...");
      co_await runtime::sleep_for(RESUME_WAIT);
    }
    for (;;) {
      consumer = co_await open_trigger_consumer(client, memory);
      if (consumer) break;
      TRIGGER_LOG.error(
          "[Backup Service NATS] Failed to resume the trigger and remote-command consumer: {}. Retrying in "
          "2s...",
          consumer.error().message);
      co_await runtime::sleep_for(RESUME_WAIT);
    }
    TRIGGER_LOG.info("[Backup Service NATS] Trigger and remote-command consumer resumed.");
  }
}

}  // namespace snapwright
