#include "fenlatch_core/durable_consumer.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <utility>
#include <variant>

#include "fenlatch_core/runtime.hpp"

namespace fenlatch_core::bus {

asio::awaitable<Result<ConsumerInfo>> get_or_create_consumer_resuming(const JetStream& js,
                                                                      const StreamInfo& stream,
                                                                      ConsumerConfig config,
                                                                      ResumeNotice notice) {
  ConsumerConfig first = config;
  std::string stream_name = stream.name;
  auto info = co_await js.get_or_create_consumer(std::move(stream_name), std::move(first));
  if (!info || info->ack_pending <= 0) co_return info;

  // A work queue keeps only unacknowledged messages, so a consumer of all
  // messages starts at the first of them (and a work queue allows no other).
  const bool work_queue = stream.retention == Retention::WorkQueue;
  const std::uint64_t restart_at = info->ack_floor_stream + 1;
  if (notice) notice(info->ack_pending, restart_at);
  // An existing consumer keeps the settings it was made with; only where
  // delivery starts changes.
  std::string stream_again = stream.name;
  std::string durable = config.durable;
  co_return co_await js.recreate_consumer(std::move(stream_again), std::move(durable),
                                          work_queue ? 0 : restart_at);
}

asio::awaitable<void> keep_in_progress(const Message& msg, std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await runtime::sleep_for(period);
    if (msg.valid()) (void)msg.in_progress();
  }
}

namespace {

// The message a consume_one_at_a_time loop has in hand; nothing between two.
struct InHand {
  const Message* msg = nullptr;
};

// keep_in_progress for whatever the loop holds, for as long as the loop
// runs: the message in hand and what the pull fetched behind it. Those were
// delivered with it and their acknowledgement wait runs as well, while
// nobody can take them before the handlers ahead of them have returned. One
// marking for the whole loop, not one per message: a run of handlers each
// shorter than the period, but together longer than the acknowledgement
// wait, must not leave what waits behind them unmarked.
asio::awaitable<void> keep_held_in_progress(const InHand& in_hand, const PullConsumer& pull,
                                            std::chrono::steady_clock::duration period) {
  for (;;) {
    co_await runtime::sleep_for(period);
    if (in_hand.msg != nullptr && in_hand.msg->valid()) (void)in_hand.msg->in_progress();
    pull.mark_fetched_in_progress();
  }
}

// Terminates a message given up: the server hands it out no more.
void terminate_given_up(const Message& msg, const log::Target& target) {
  Status ended = msg.term();
  if (!ended) {
    target.error("Failed to terminate message {}: {}; its next delivery is settled without running it.",
                 msg.stream_sequence().value_or(0), ended.error().message);
  }
}

asio::awaitable<PullEnd> consume_each(PullConsumer& pull, const log::Target& target, MessageHandler handle,
                                      InHand& in_hand, bool stop_on_error, const HandledGuard& guard) {
  constexpr auto PULL_RETRY_WAIT = std::chrono::seconds(2);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> pruned;
  for (;;) {
    if (guard.handled && guard.js && (!pruned || Clock::now() - *pruned >= PRUNE_PERIOD)) {
      co_await prune_handled(*guard.js, *guard.handled, target);
      pruned = Clock::now();
    }
    auto item = co_await pull.next();
    if (!item) co_return PullEnd::Ended;
    if (!item->ok()) {
      target.error("Error pulling message from JetStream: {}. Retrying in 2s...", item->error().message);
      co_await runtime::sleep_for(PULL_RETRY_WAIT);
      if (stop_on_error) co_return PullEnd::Failed;
      continue;
    }
    Message msg = std::move(item->value());
    in_hand.msg = &msg;
    const Admission admission = co_await admit(msg, guard.handled.get(), target, pull.delivery_limit());
    if (admission == Admission::HandledAlready) {
      if (guard.settle) {
        co_await guard.settle(msg);
      } else {
        (void)co_await acknowledge_handled(msg, nullptr, target);
      }
    } else if (admission == Admission::GivenUp) {
      if (guard.give_up) {
        co_await guard.give_up(msg);
      } else {
        terminate_given_up(msg, target);
      }
    } else {
      co_await handle(msg);
    }
    in_hand.msg = nullptr;
  }
}

}  // namespace

namespace {

// Says once that the database refused `what` for `msg` and why, and how the
// message waits; marks the message in progress and waits before the next
// try.
asio::awaitable<void> wait_for_database(const Message& msg, const HandledCommands& handled, std::uint64_t sequence,
                                        const std::string& why, bool& said, const char* what,
                                        const log::Target& target) {
  if (!std::exchange(said, true)) {
    target.error(
        "Failed to record message {} of stream {} as {}: {}; the message is kept in progress and tried again "
        "every {} s until the Backup database takes the record, so that it never runs twice.",
        sequence, handled.stream(), what, why, RECORD_RETRY_WAIT.count());
  }
  if (msg.valid()) (void)msg.in_progress();
  co_await runtime::sleep_for(RECORD_RETRY_WAIT);
}

void say_recorded_after_refusal(const HandledCommands& handled, std::uint64_t sequence, bool said,
                                const char* what, const log::Target& target) {
  if (!said) return;
  target.info("Recorded message {} of stream {} as {}: the Backup database takes records again.", sequence,
              handled.stream(), what);
}

}  // namespace

asio::awaitable<void> record_handled(const Message& msg, const HandledCommands* handled,
                                     const log::Target& target) {
  if (handled == nullptr) co_return;
  const std::optional<StreamPosition> position = msg.stream_position();
  if (!position) co_return;
  constexpr const char* WHAT = "handled";
  bool said = false;
  for (;;) {
    Status recorded = co_await handled->record(*position);
    if (recorded) break;
    co_await wait_for_database(msg, *handled, position->sequence, recorded.error().message, said, WHAT, target);
  }
  say_recorded_after_refusal(*handled, position->sequence, said, WHAT, target);
}

asio::awaitable<Admission> admit(const Message& msg, const HandledCommands* handled, const log::Target& target,
                                 std::int64_t delivery_limit, std::int64_t begun_elsewhere) {
  if (handled == nullptr) co_return Admission::Run;
  const std::optional<StreamPosition> position = msg.stream_position();
  if (!position) co_return Admission::Run;
  constexpr const char* WHAT = "taken";
  bool said = false;
  std::int64_t takes = 0;
  for (;;) {
    Result<HandledState> state = co_await handled->state(*position);
    if (state && *state == HandledState::Done) {
      target.info(
          "Message {} of stream {} was handled already (the bus server forgot its settle); settling it without "
          "running it again.",
          position->sequence, handled->stream());
      co_return Admission::HandledAlready;
    }
    Result<std::int64_t> taken = std::int64_t{0};
    if (state) {
      taken = co_await handled->take(*position);
    } else {
      taken = state.error();
    }
    // Nothing taken: done meanwhile, which the next look says.
    if (taken && *taken == 0) continue;
    if (taken) {
      takes = *taken;
      break;
    }
    co_await wait_for_database(msg, *handled, position->sequence, taken.error().message, said, WHAT, target);
  }
  say_recorded_after_refusal(*handled, position->sequence, said, WHAT, target);
  // Every take before this one began a handling that never ended, and so
  // did each beginning the record did not see.
  const std::int64_t began = takes - 1 + begun_elsewhere;
  if (delivery_limit <= 0 || began < delivery_limit) co_return Admission::Run;
  target.error("Gave up message {} of stream {}: its handling began {} times and never ended.",
               position->sequence, handled->stream(), began);
  co_await record_handled(msg, handled, target);
  co_return Admission::GivenUp;
}

asio::awaitable<Status> acknowledge_handled(const Message& msg, const HandledCommands* handled,
                                            const log::Target& target) {
  co_await record_handled(msg, handled, target);
  Status acked = msg.ack();
  if (!acked) {
    target.error("Failed to ACK message {}: {}; its next delivery is settled without running it.",
                 msg.stream_sequence().value_or(0), acked.error().message);
  }
  co_return acked;
}

asio::awaitable<void> prune_handled(const JetStream& js, const HandledCommands& handled,
                                    const log::Target& target) {
  std::string name = handled.stream();
  Result<StreamInfo> stream = co_await js.stream_info(std::move(name));
  // A stream the server lacks now (a lost store) says nothing about what
  // it will hold once it is made again: nothing is forgotten then.
  if (!stream) co_return;
  Result<std::uint64_t> forgotten = co_await handled.prune(*stream);
  if (!forgotten) {
    target.warn("Failed to prune the record of handled commands of stream {}: {}", handled.stream(),
                forgotten.error().message);
  }
}

asio::awaitable<PullEnd> consume_one_at_a_time(PullConsumer& pull, const log::Target& target,
                                               MessageHandler handle,
                                               std::chrono::steady_clock::duration in_progress_period,
                                               bool stop_on_error, HandledGuard guard) {
  using namespace asio::experimental::awaitable_operators;
  InHand in_hand;
  auto loop = consume_each(pull, target, std::move(handle), in_hand, stop_on_error, guard);
  auto marks = keep_held_in_progress(in_hand, pull, in_progress_period);
  auto ended = co_await (std::move(loop) || std::move(marks));
  // The marks never end by themselves.
  co_return std::get<0>(ended);
}

}  // namespace fenlatch_core::bus
