#include "db_writer.hpp"

#include <array>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint.hpp"
#include "fenlatch_core/daemon_logging.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_core/bus_connector.hpp"
#include "fenlatch_core/heartbeat.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/shutdown_listener.hpp"
#include "log.hpp"
#include "write_commands.hpp"

namespace ledgerkeep {

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
using fenlatch_core::Error;
using fenlatch_core::Result;
using fenlatch_core::Status;

bus::StreamConfig db_writer_stream_config() {
  bus::StreamConfig c;
  c.name = STREAM_NAME;
  c.subjects = {fenlatch_core::subjects::DB_WRITE_BACKUP, fenlatch_core::subjects::DB_WRITE_TELEMETRY};
  c.storage = bus::StorageType::File;
  c.retention = bus::Retention::WorkQueue;
  return c;
}

bus::ConsumerConfig db_writer_consumer_config() {
  bus::ConsumerConfig c;
  c.durable = CONSUMER_NAME;
  c.max_deliver = MAX_WRITE_ATTEMPTS;
  return c;
}

asio::awaitable<Result<bus::ConsumerInfo>> prepare_consumer(const bus::JetStream& js,
                                                             const bus::StreamInfo& stream) {
  bus::ResumeNotice notice = [](std::int64_t unacknowledged, std::uint64_t restart_at) {
    log().warn("Consumer {} holds {} unacknowledged deliveries from an earlier run; recreating it from stream "
               "sequence {} so that they are applied first, in order.",
               CONSUMER_NAME, unacknowledged, restart_at);
  };
  auto config = db_writer_consumer_config();
  co_return co_await bus::get_or_create_consumer_resuming(js, stream, std::move(config), std::move(notice));
}

asio::awaitable<Status> set_up_stream_and_consumer(bus::JetStream js) {
  auto stream_config = db_writer_stream_config();
  auto stream = co_await js.get_or_create_stream(std::move(stream_config));
  if (!stream) co_return stream.error();
  auto consumer = co_await prepare_consumer(js, *stream);
  if (!consumer) co_return consumer.error();
  co_return Status{};
}

namespace {

// Runs one fixed statement from the connection's cache.
fenlatch_core::Status run_fixed(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return stmt.error();
  return stmt->run();
}

const std::string BEGIN_SQL = "BEGIN";
const std::string COMMIT_SQL = "COMMIT";
const std::string ROLLBACK_SQL = "ROLLBACK";
const std::string SAVEPOINT_SQL = "SAVEPOINT ledgerkeep_write";
const std::string RELEASE_SQL = "RELEASE ledgerkeep_write";
const std::string ROLLBACK_TO_SQL = "ROLLBACK TO ledgerkeep_write";

// One transaction per database over a run of messages, each message's
// statement inside a savepoint of its own, so that a failing statement is
// undone alone while the writes before it stay in the transaction. A
// transaction is begun on a database only when a message writes to it.
class WriteGroup {
 public:
  WriteGroup(db::Connection& backup, db::Connection& telemetry) : conns_{&backup, &telemetry} {}
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;
  // Whatever was not committed is rolled back.
  ~WriteGroup() {
    for (std::size_t i = 0; i < 2; ++i) {
      if (begun_[i] && sqlite3_get_autocommit(conns_[i]->raw()) == 0) (void)run_fixed(*conns_[i], ROLLBACK_SQL);
    }
  }

  WriteOutcome apply(std::string_view subject, const PreparedWrite& write, const DeadLetterSink& dlq, int attempt) {
    const std::size_t i = write.target == db::DbKind::Backup ? 0 : 1;
    db::Connection& conn = *conns_[i];
    if (!begun_[i]) {
      if (!run_fixed(conn, BEGIN_SQL)) return WriteOutcome::WriteFailed;
      begun_[i] = true;
    }
    if (!run_fixed(conn, SAVEPOINT_SQL)) return WriteOutcome::WriteFailed;
    const WriteOutcome outcome = execute_db_write(subject, write, *conns_[0], *conns_[1], dlq, attempt);
    // A failed statement may have been partly applied (a trigger raising
    // FAIL keeps what the statement did before it): undo it.
    if (outcome != WriteOutcome::Applied) (void)run_fixed(conn, ROLLBACK_TO_SQL);
    // SQLite may have rolled back the whole transaction itself (a full disk,
    // an I/O error); commit() then finds it gone.
    if (sqlite3_get_autocommit(conn.raw()) == 0) (void)run_fixed(conn, RELEASE_SQL);
    return outcome;
  }

  // Commits every transaction begun. An error when one could not be
  // committed or had already been rolled back by SQLite: its writes are not
  // in the file.
  fenlatch_core::Status commit() {
    fenlatch_core::Status all;
    for (std::size_t i = 0; i < 2; ++i) {
      if (!begun_[i]) continue;
      if (sqlite3_get_autocommit(conns_[i]->raw()) != 0) {
        all = fenlatch_core::Error(std::string("the transaction on ") + db::db_kind_name(kind(i)) +
                                   " was rolled back by the database");
        continue;
      }
      if (auto st = run_fixed(*conns_[i], COMMIT_SQL); !st) all = st;
    }
    return all;
  }

 private:
  static db::DbKind kind(std::size_t i) { return i == 0 ? db::DbKind::Backup : db::DbKind::Telemetry; }
  std::array<db::Connection*, 2> conns_;
  std::array<bool, 2> begun_{false, false};
};

struct Fetched {
  const bus::Message* msg;
  std::optional<PreparedWrite> write;  // nothing: dead-lettered
  WriteOutcome outcome = WriteOutcome::WriteFailed;
};

void answer(const Fetched& f) {
  if (f.outcome == WriteOutcome::Applied || f.outcome == WriteOutcome::Superseded) {
    if (auto st = f.msg->ack(); !st) log().error("Failed to ACK message: {}", st.error().message);
  } else {
    (void)f.msg->ack();
  }
}

// Retries a write that failed on its first attempt in place, before any
// later message, each attempt its own transaction. While it is held up, the
// server is told that it and every message behind it (in this batch and
// fetched ahead) are still being worked on, so that none of them is handed
// out again meanwhile.
// One attempt of one write in a transaction of its own (still inside a
// savepoint: a statement that fails half done must leave nothing behind).
WriteOutcome apply_alone(const Fetched& f, db::Connection& backup, db::Connection& telemetry,
                         const DeadLetterSink& dlq, int attempt) {
  WriteGroup group(backup, telemetry);
  const WriteOutcome outcome = group.apply(f.msg->subject(), *f.write, dlq, attempt);
  if (outcome != WriteOutcome::Applied) return outcome;
  if (auto st = group.commit(); !st) {
    return report_write_failure(f.msg->subject(), *f.write, st.error(), dlq, attempt);
  }
  return outcome;
}

void retry_in_place(std::vector<Fetched>& batch, std::size_t failed, bus::PullConsumer& messages,
                    db::Connection& backup, db::Connection& telemetry, const DeadLetterSink& dlq, int attempt) {
  Fetched& f = batch[failed];
  for (; f.outcome == WriteOutcome::WriteFailed; ++attempt) {
    for (std::size_t j = failed; j < batch.size(); ++j) (void)batch[j].msg->in_progress();
    messages.mark_fetched_in_progress();
    f.outcome = apply_alone(f, backup, telemetry, dlq, attempt);
  }
}

// Applies the fetched messages in order as few transactions as failures
// allow, and acknowledges each only once its write is committed. A run of
// messages shares one transaction per database; a message whose statement
// fails ends the run: the writes before it are committed and acknowledged,
// and it is retried alone. Runs on the blocking pool.
void apply_batch(std::span<const bus::Message> received, bus::PullConsumer& messages, db::Connection& backup,
                 db::Connection& telemetry, const DeadLetterSink& dlq) {
  std::vector<Fetched> batch;
  batch.reserve(received.size());
  for (const auto& msg : received) batch.push_back(Fetched{&msg, std::nullopt, WriteOutcome::DeadLettered});

  std::size_t next = 0;
  while (next < batch.size()) {
    std::size_t end = next;
    bool failed = false;
    bool committed = false;
    {
      WriteGroup group(backup, telemetry);
      for (; end < batch.size(); ++end) {
        Fetched& f = batch[end];
        f.write = prepare_db_write(f.msg->subject(), f.msg->data(), dlq);
        if (!f.write) {
          f.outcome = WriteOutcome::DeadLettered;
          continue;
        }
        f.write->position = f.msg->stream_position();
        f.outcome = group.apply(f.msg->subject(), *f.write, dlq, 1);
        if (f.outcome == WriteOutcome::WriteFailed) {
          failed = true;
          break;
        }
      }
      auto st = group.commit();
      committed = st.ok();
      if (!committed) {
        log().error("Failed to commit a group of writes: {}. Applying them one at a time.", st.error().message);
      }
    }
    if (!committed) {
      // The group's writes are not all in the files: apply them again one
      // at a time, in order (each write is idempotent), before anything is
      // acknowledged.
      for (std::size_t j = next; j < end; ++j) {
        Fetched& f = batch[j];
        if (!f.write) continue;
        f.outcome = apply_alone(f, backup, telemetry, dlq, 1);
        if (f.outcome == WriteOutcome::WriteFailed) retry_in_place(batch, j, messages, backup, telemetry, dlq, 2);
      }
    }
    for (std::size_t j = next; j < end; ++j) answer(batch[j]);
    if (failed) {
      retry_in_place(batch, end, messages, backup, telemetry, dlq, 2);
      answer(batch[end]);
      ++end;
    }
    next = end;
  }
}

// Applies one message alone, retried in place as a batch's would be, and
// yields its outcome; it is not answered here. Runs on the blocking pool.
WriteOutcome apply_unanswered(const bus::Message& msg, bus::PullConsumer& messages, db::Connection& backup,
                              db::Connection& telemetry, const DeadLetterSink& dlq) {
  std::vector<Fetched> one{Fetched{&msg, prepare_db_write(msg.subject(), msg.data(), dlq), WriteOutcome::DeadLettered}};
  Fetched& f = one.front();
  if (!f.write) return f.outcome;
  f.write->position = msg.stream_position();
  f.outcome = apply_alone(f, backup, telemetry, dlq, 1);
  if (f.outcome == WriteOutcome::WriteFailed) retry_in_place(one, 0, messages, backup, telemetry, dlq, 2);
  return f.outcome;
}

// Where the messages of a batch lie in the stream: from the lowest sequence
// and stored time to the highest; nothing when none has a place.
std::optional<bus::BatchSpan> span_of(std::span<const bus::Message> batch) {
  std::optional<bus::BatchSpan> span;
  for (const auto& msg : batch) {
    const auto at = msg.stream_position();
    if (!at) continue;
    if (!span) {
      span = bus::BatchSpan{*at, *at};
      continue;
    }
    span->first.sequence = std::min(span->first.sequence, at->sequence);
    span->first.stored_at_ns = std::min(span->first.stored_at_ns, at->stored_at_ns);
    span->last.sequence = std::max(span->last.sequence, at->sequence);
    span->last.stored_at_ns = std::max(span->last.stored_at_ns, at->stored_at_ns);
  }
  return span;
}

// How many messages at the front of `batch` belong to the batch an earlier
// run began and never ended: up to the last one `unfinished` holds, so that
// none of them is left for after a newer batch's mark has replaced it.
std::size_t unfinished_prefix(std::span<const bus::Message> batch, const std::optional<bus::BatchSpan>& unfinished) {
  if (!unfinished) return 0;
  std::size_t prefix = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto at = batch[i].stream_position();
    if (at && unfinished->holds(*at)) prefix = i + 1;
  }
  return prefix;
}

// The mark that a batch began, left before its writes: a batch that kills
// the program is then known at the next start. A Backup database that
// refuses it (read-only, full, held by the app past its busy timeout) is
// said once until a mark lands again; the batch is applied unmarked (a
// write in it that kills the program comes back at the next start, in a
// batch marked there, and is counted from then on).
class BatchMarks {
 public:
  explicit BatchMarks(const bus::HandledCommands& handled) : handled_(handled) {}

  // Runs on the blocking pool.
  void mark(db::Connection& backup, std::span<const bus::Message> batch) {
    const auto span = span_of(batch);
    if (!span) return;
    // Once a mark is refused, the next ones wait only briefly for the lock:
    // while the app holds the Backup database, a batch of telemetry writes is
    // not held up a whole busy timeout for its mark.
    if (refused_) sqlite3_busy_timeout(backup.raw(), REFUSED_MARK_WAIT_MS);
    Status marked = handled_.mark_begun(backup, *span);
    if (refused_) sqlite3_busy_timeout(backup.raw(), db::BUSY_TIMEOUT_MS);
    if (marked) {
      refused_ = false;
      return;
    }
    if (std::exchange(refused_, true)) return;
    log().warn(
        "Failed to mark a batch of {} writes as begun: {}. Applying it unmarked: a write in it that kills the "
        "program is counted only from a start that marks its batch.",
        batch.size(), marked.error().message);
  }

 private:
  static constexpr int REFUSED_MARK_WAIT_MS = 100;
  const bus::HandledCommands& handled_;
  bool refused_ = false;
};

// A write of a batch that an earlier run began and never ended: it may be
// the one that ended that run (a crash, a kill by the system while it was
// applied). It is applied alone and counted as the consumer's other
// commands are (admit): a write whose application began as many times as
// it may be delivered, the beginning of its batch included, and never
// ended is given up and dead-lettered; any other is applied once.
asio::awaitable<void> apply_counted(const bus::Message& msg, bus::PullConsumer& messages, db::Connection& backup,
                                    db::Connection& telemetry, const DeadLetterSink& dlq,
                                    const bus::HandledCommands& handled) {
  const bus::Admission admission = co_await bus::admit(msg, &handled, log(), MAX_WRITE_ATTEMPTS, 1);
  if (admission == bus::Admission::HandledAlready) {
    answer(Fetched{&msg, std::nullopt, WriteOutcome::Superseded});
    co_return;
  }
  if (admission == bus::Admission::GivenUp) {
    log().error("The write of message {} is given up. Publishing to DLQ and acknowledging.",
                msg.stream_sequence().value_or(0));
    dlq(DbWriteDeadLetter{"Database write given up: its application began " + std::to_string(MAX_WRITE_ATTEMPTS) +
                              " times and never ended",
                          std::string(msg.subject())});
    answer(Fetched{&msg, std::nullopt, WriteOutcome::DeadLettered});
    co_return;
  }
  auto apply = [&] { return apply_unanswered(msg, messages, backup, telemetry, dlq); };
  const WriteOutcome outcome = co_await fenlatch_core::runtime::run_blocking(std::move(apply));
  co_await bus::record_handled(msg, &handled, log());
  answer(Fetched{&msg, std::nullopt, outcome});
}

// How many already-fetched messages one trip to the blocking pool may take.
constexpr std::size_t MAX_MESSAGES_PER_TRIP = 200;

// Memory that a burst of writes leaves behind (SQLite's page caches, freed
// blocks the allocator keeps) is handed back once the writer has caught up,
// when at least this much work has passed since the last time: an idle
// writer then holds what an idle writer needs, and a steady trickle of
// writes does not pay for it every time.
constexpr std::size_t RELEASE_AFTER_MESSAGES = 256;
constexpr std::size_t RELEASE_AFTER_BYTES = 1024 * 1024;

class MemoryRelease {
 public:
  void count(const std::vector<bus::Message>& batch) {
    messages_ += batch.size();
    for (const auto& m : batch) bytes_ += m.data().size();
  }
  // Called once the writer has caught up; runs on the connections' thread.
  void caught_up(db::Connection& backup, db::Connection& telemetry) {
    if (messages_ < RELEASE_AFTER_MESSAGES && bytes_ < RELEASE_AFTER_BYTES) return;
    messages_ = 0;
    bytes_ = 0;
    (void)sqlite3_db_release_memory(backup.raw());
    (void)sqlite3_db_release_memory(telemetry.raw());
    fenlatch_core::runtime::release_free_memory();
  }

 private:
  std::size_t messages_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

asio::awaitable<void> run_consumer_loop(bus::PullConsumer& messages, db::Connection& backup,
                                        db::Connection& telemetry, bus::Client dead_letters) {
  const DeadLetterSink dlq = [&dead_letters](const DbWriteDeadLetter& letter) {
    // The bus client takes the letter or it is lost; either way the message
    // is acknowledged.
    (void)dead_letters.publish(DLQ_SUBJECT, letter.to_json());
  };
  const bus::HandledCommands handled(STREAM_NAME);
  // The batch the last run began: one that never ended ended that run.
  auto look = [&] { return handled.last_begun(backup); };
  auto begun = co_await fenlatch_core::runtime::run_blocking(std::move(look));
  if (!begun) log().warn("Failed to read which batch of writes began last: {}", begun.error().message);
  const std::optional<bus::BatchSpan> unfinished = begun ? *begun : std::nullopt;
  BatchMarks marks(handled);
  std::vector<bus::Message> batch;
  MemoryRelease memory;
  for (;;) {
    auto item = co_await messages.next();
    if (!item) co_return;
    if (!item->ok()) {
      log().error("Error pulling message from JetStream: {}. Retrying in 2s...", item->error().message);
      co_await fenlatch_core::runtime::sleep_for(std::chrono::seconds(2));
      continue;
    }
    // Messages already fetched behind this one go along in the same trip to
    // the blocking pool and are applied in one transaction; none is waited
    // for, so a lone message is committed at once.
    batch.clear();
    batch.push_back(std::move(item->value()));
    while (batch.size() < MAX_MESSAGES_PER_TRIP) {
      auto more = messages.take_fetched();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // Fewer than a full trip: nothing more was fetched, the writer has
    // caught up.
    const bool caught_up = batch.size() < MAX_MESSAGES_PER_TRIP;
    memory.count(batch);
    const std::size_t counted = unfinished_prefix(batch, unfinished);
    for (std::size_t i = 0; i < counted; ++i) {
      for (std::size_t j = i; j < batch.size(); ++j) (void)batch[j].in_progress();
      messages.mark_fetched_in_progress();
      co_await apply_counted(batch[i], messages, backup, telemetry, dlq, handled);
    }
    const std::span<const bus::Message> rest = std::span<const bus::Message>(batch).subspan(counted);
    auto apply = [&] {
      if (!rest.empty()) {
        marks.mark(backup, rest);
        apply_batch(rest, messages, backup, telemetry, dlq);
      }
      batch.clear();
      if (caught_up) memory.caught_up(backup, telemetry);
    };
    co_await fenlatch_core::runtime::run_blocking(std::move(apply));
  }
}

asio::awaitable<Status> run_db_writer() {
  namespace telemetry = fenlatch_core::telemetry;
  fenlatch_core::utils::init_daemon_logging_and_panic_hook(DISPLAY_NAME);
  log().info("=== fenLatch Local Database Writer Started (JetStream + Protobuf) ===");

  bus::Client client = co_await telemetry::connect_to_nats_bus(DISPLAY_NAME);
  auto ex = co_await asio::this_coro::executor;
  telemetry::spawn_micro_daemon_shutdown_listener_with_cleanup(ex, client, DISPLAY_NAME,
                                                               checkpoint_databases_before_exit);
  telemetry::spawn_micro_daemon_heartbeat_task(ex, client, HEARTBEAT_ID, 5);
  bus::Client dead_letters = client;

  auto js = client.jetstream(std::chrono::seconds(5));
  if (!js) co_return js.error();
  Status made = co_await set_up_stream_and_consumer(*js);
  if (!made) co_return made.error();

  // The databases are opened only now, so that a start that fails here leaves
  // every pending write in the stream for the next start.
  auto backup = db::get_db_connection_for(db::DbKind::Backup);
  if (!backup) {
    log().error("Failed to open Backup database on startup: {}", backup.error().message);
    co_return Error("Failed to open Backup database on startup: " + backup.error().message);
  }
  auto tele = db::get_db_connection_for(db::DbKind::Telemetry);
  if (!tele) {
    log().error("Failed to open Telemetry database on startup: {}", tele.error().message);
    co_return Error("Failed to open Telemetry database on startup: " + tele.error().message);
  }

  bus::PullOptions pull;  // batches of 200, 30 s expiry, the server's idle heartbeat
  bus::PullConsumer::SetUp set_up = [js = *js] { return set_up_stream_and_consumer(js); };
  auto messages = co_await js->pull_subscribe(STREAM_NAME, CONSUMER_NAME, pull, std::move(set_up));
  if (!messages) co_return messages.error();
  log().info("Listening for reliable database write requests on stream {} (consumer {})...", STREAM_NAME,
             CONSUMER_NAME);
  // What the record of writes counted one by one holds and the stream can
  // no longer hand out is forgotten.
  const bus::HandledCommands counted(STREAM_NAME);
  co_await bus::prune_handled(*js, counted, log());
  // What the start-up needed and freed goes back before the long wait.
  fenlatch_core::runtime::release_free_memory();
  co_await run_consumer_loop(*messages, *backup, *tele, dead_letters);
  co_return Status{};
}

}  // namespace ledgerkeep
