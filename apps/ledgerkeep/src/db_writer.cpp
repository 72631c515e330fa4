#include "db_writer.hpp"

#include "checkpoint.hpp"
#include "fenlatch_core/bus_connector.hpp"
#include "fenlatch_core/heartbeat.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/shutdown_listener.hpp"
#include "fenlatch_core/utils.hpp"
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
  c.subjects = {"db.write.backup", "db.write.telemetry"};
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
  auto config = db_writer_consumer_config();
  auto info = co_await js.get_or_create_consumer(STREAM_NAME, std::move(config));
  if (!info || info->ack_pending <= 0) co_return info;

  // A work queue keeps only unacknowledged messages, so a consumer of all
  // messages starts at the first of them (and a work queue allows no other).
  const bool work_queue = stream.retention == bus::Retention::WorkQueue;
  const std::uint64_t restart_at = info->ack_floor_stream + 1;
  log().warn("Consumer {} holds {} unacknowledged deliveries from an earlier run; recreating it from stream "
             "sequence {} so that they are applied first, in order.",
             CONSUMER_NAME, info->ack_pending, restart_at);
  auto deleted = co_await js.delete_consumer(STREAM_NAME, CONSUMER_NAME);
  if (!deleted) co_return deleted.error();
  auto fresh = db_writer_consumer_config();
  if (!work_queue) fresh.start_sequence = restart_at;
  co_return co_await js.get_or_create_consumer(STREAM_NAME, std::move(fresh));
}

namespace {

// Applies one message, retrying a failing statement in place so that no later
// write can overtake it, then answers JetStream. Runs on the blocking pool.
void apply_and_answer(const bus::Message& msg, bus::PullConsumer& messages, db::Connection& backup,
                      db::Connection& telemetry, const DeadLetterSink& dlq) {
  WriteOutcome outcome = WriteOutcome::WriteFailed;
  for (int attempt = 1; outcome == WriteOutcome::WriteFailed; ++attempt) {
    if (attempt > 1) {
      // Held up by this message: keep the server from handing it, or the
      // messages fetched behind it, to anyone again meanwhile.
      (void)msg.in_progress();
      messages.mark_fetched_in_progress();
    }
    outcome = handle_db_write_message(msg.subject(), msg.data(), backup, telemetry, dlq, attempt);
  }
  if (outcome == WriteOutcome::Applied) {
    if (auto st = msg.ack(); !st) log().error("Failed to ACK message: {}", st.error().message);
  } else {
    (void)msg.ack();
  }
}

// How many already-fetched messages one trip to the blocking pool may take.
constexpr std::size_t MAX_MESSAGES_PER_TRIP = 200;

}  // namespace

asio::awaitable<void> run_consumer_loop(bus::PullConsumer& messages, db::Connection& backup,
                                        db::Connection& telemetry, bus::Client dead_letters) {
  const DeadLetterSink dlq = [&dead_letters](const DbWriteDeadLetter& letter) {
    // The bus client takes the letter or it is lost; either way the message
    // is acknowledged.
    (void)dead_letters.publish(DLQ_SUBJECT, letter.to_json());
  };
  std::vector<bus::Message> batch;
  for (;;) {
    auto item = co_await messages.next();
    if (!item) co_return;
    if (!item->ok()) {
      log().error("Error pulling message from JetStream: {}. Retrying in 2s...", item->error().message);
      co_await fenlatch_core::runtime::sleep_for(std::chrono::seconds(2));
      continue;
    }
    // Messages already fetched behind this one go along in the same trip to
    // the blocking pool; they are still applied and answered one at a time,
    // in order.
    batch.clear();
    batch.push_back(std::move(item->value()));
    while (batch.size() < MAX_MESSAGES_PER_TRIP) {
      auto more = messages.take_fetched();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    auto apply = [&] {
      for (const auto& msg : batch) apply_and_answer(msg, messages, backup, telemetry, dlq);
    };
    co_await fenlatch_core::runtime::run_blocking(std::move(apply));
  }
}

// GCC 12 pairs Asio's recycling frame allocator (aligned_new) with the frame's
// sized delete after inlining and warns about a mismatch that is not there:
// both ends go through Asio's own allocator.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
  auto stream_config = db_writer_stream_config();
  auto stream = co_await js->get_or_create_stream(std::move(stream_config));
  if (!stream) co_return stream.error();
  auto consumer = co_await prepare_consumer(*js, *stream);
  if (!consumer) co_return consumer.error();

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
  auto messages = co_await js->pull_subscribe(STREAM_NAME, CONSUMER_NAME, pull);
  if (!messages) co_return messages.error();
  log().info("Listening for reliable database write requests on stream {} (consumer {})...", STREAM_NAME,
             CONSUMER_NAME);
  co_await run_consumer_loop(*messages, *backup, *tele, dead_letters);
  co_return Status{};
}
#pragma GCC diagnostic pop

}  // namespace ledgerkeep
