#pragma once
// Setting up the durable pull consumer of an agent's work stream at start.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/result.hpp"

namespace fenlatch_core::bus {

// Told, before it happens, that the consumer is made anew: how many
// deliveries were left unacknowledged and the stream sequence it restarts
// from.
using ResumeNotice = std::function<void(std::int64_t unacknowledged, std::uint64_t restart_at)>;

// Gets or creates the durable consumer `config.durable` of `stream`. When an
// earlier run left messages delivered but unacknowledged (it was killed while
// working on them), the consumer is made anew from the first unacknowledged
// message: the server would otherwise hand those back only after their
// acknowledgement wait, behind newer messages.
asio::awaitable<Result<ConsumerInfo>> get_or_create_consumer_resuming(const JetStream& js,
                                                                      const StreamInfo& stream,
                                                                      ConsumerConfig config,
                                                                      ResumeNotice notice);

// Tells the server every `period` that `msg` is still being worked on, for
// as long as it runs; raced ("||") against the work, so that work longer
// than the acknowledgement wait does not make the server hand the same
// message out again meanwhile.
asio::awaitable<void> keep_in_progress(const Message& msg, std::chrono::steady_clock::duration period);

// Works on one pulled message; acknowledges it (or not) itself. A handler
// that settles the message only later (after work it hands to a task of its
// own) may move it out; from then on it is no longer kept in progress.
using MessageHandler = std::function<asio::awaitable<void>(Message&)>;

// Settles a message the program handled already, without running it again.
using SettleHandled = std::function<asio::awaitable<void>(Message&)>;

// What keeps a consumer from running a command twice: the record of what it
// handled, how it settles a delivery of one of those, and where the stream
// is looked at to keep the record bounded.
struct HandledGuard {
  std::shared_ptr<const HandledCommands> handled;
  // Empty: acknowledged (acknowledge_handled).
  SettleHandled settle;
  // How a command given up is settled (see admit), once recorded as done.
  // Empty: terminated ("+TERM").
  SettleHandled give_up;
  // Looked at now and then to forget what the stream can no longer hand
  // out; without it the record is not pruned here.
  std::optional<JetStream> js;
};

// Records `msg` as handled in `handled` (when given), then acknowledges it:
// record_handled, then the acknowledgement. An acknowledgement that fails is
// logged, and the next delivery of the message is then settled unrun through
// the record.
asio::awaitable<Status> acknowledge_handled(const Message& msg, const HandledCommands* handled,
                                            const log::Target& target);

// How long a record the Backup database refused waits before it is tried
// again (each try itself waits out the database's busy timeout).
inline constexpr std::chrono::seconds RECORD_RETRY_WAIT{2};

// Records the message as handled (when `handled` is given), before it is
// settled: a settle that reaches the server while the record is not in the
// database would leave its next delivery (a consumer made anew, a server
// back on an older store) to run again. A database that refuses the record
// (locked past its busy timeout, read-only, full) is said once under
// `target`; the record is tried again every RECORD_RETRY_WAIT until it
// lands, the message kept in progress meanwhile so that the server does
// not hand it out again.
asio::awaitable<void> record_handled(const Message& msg, const HandledCommands* handled,
                                     const log::Target& target);

// What a delivery is to its consumer, by the record of what it handled.
enum class Admission {
  // New, or taken by an earlier run that did not end it: run it (recorded
  // as taken now).
  Run,
  // Done already: settle it unrun.
  HandledAlready,
  // Its handling began as many times as its consumer hands a message out
  // and never ended (each time its program died in it): recorded as done
  // now, it is settled unrun for good.
  GivenUp,
};

// Looks `msg` up in `handled` and, when it is to run, records it as taken
// before it runs. A database that cannot be read or refuses the record is
// said once under `target`, and the message waits unrun (kept in progress)
// until it does: a command that runs while its end cannot be recorded would
// run again at its next delivery. Run when `handled` is null or the message
// has no stream position.
//
// The record counts how many times a command's handling began. A consumer
// made anew (at a program's start, after a loss of the server or of the
// consumer) hands its messages out with a fresh delivery count, so a
// command that kills its program while it is handled would come back at
// every start and never reach `delivery_limit` (the consumer's
// max_deliver; 0 or less: none) there. A command taken that many times
// without ending is given up instead: recorded as done, so that no later
// delivery runs it either, with an error line under `target`.
// `begun_elsewhere` counts handlings of it that began where the record
// could not count it: a program that applies its commands in batches
// passes 1 for a command of the batch it had marked begun and never ended
// (HandledCommands::mark_begun).
asio::awaitable<Admission> admit(const Message& msg, const HandledCommands* handled, const log::Target& target,
                                 std::int64_t delivery_limit = 0, std::int64_t begun_elsewhere = 0);

// Forgets what `handled`'s stream can no longer hand out, logging a failure
// under `target`.
asio::awaitable<void> prune_handled(const JetStream& js, const HandledCommands& handled,
                                    const log::Target& target);

// How a consume_one_at_a_time ended.
enum class PullEnd {
  // The pull has ended for good (its connection closed, its subscription
  // gone).
  Ended,
  // A pull failed (only when asked to stop there).
  Failed,
};

// Hands each message of the pull to `handle`, strictly one at a time and in
// pull order (the next is taken once `handle` has returned), until the pull
// ends. Every `in_progress_period`, on one clock for the whole loop, the
// message in hand and the messages the pull fetched behind it are kept in
// progress. A pull
// error is logged under `target` as "Error pulling message from JetStream:
// {}. Retrying in 2s..." and the next pull follows 2 s later; with
// `stop_on_error` the loop ends instead after those 2 s, for a caller that
// sets its consumer up again (a consumer deleted under the pull never
// answers a pull again). With a `guard`, a message its record holds as
// handled is settled through it, never handed to `handle`, and the record
// is pruned at the start and then every PRUNE_PERIOD; any other message is
// recorded as taken before it is handed to `handle`, and one taken as many
// times as the pull's delivery limit without ending is given up through the
// guard (see admit).
asio::awaitable<PullEnd> consume_one_at_a_time(PullConsumer& pull, const log::Target& target,
                                               MessageHandler handle,
                                               std::chrono::steady_clock::duration in_progress_period,
                                               bool stop_on_error = false, HandledGuard guard = {});

inline constexpr std::chrono::minutes PRUNE_PERIOD{10};

}  // namespace fenlatch_core::bus
