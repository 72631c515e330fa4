#pragma once
// What a program's command consumer has handled, kept beside the program's
// other state so that it outlives both the program and the bus server.
//
// A bus server that was killed, or started again on an older or a lost
// store, can hand out a command again whose handling ended long ago: it
// forgot the acknowledgement (or the removal), or the consumer it delivered
// through was made anew from before it. Neither the server's acknowledgement
// state nor stream sequences (a server that lost its store gives them out
// again) can tell such a redelivery from a new command; the place the
// command had in its stream, sequence and stored time together, can.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/result.hpp"

namespace fenlatch_core::bus {

// Where a command stands in the record.
enum class HandledState {
  // Not recorded: never received by the program, or received before the
  // record existed.
  Unseen,
  // Taken: recorded before its handling began, not yet done (the program
  // died while handling it, or is handling it now).
  Taken,
  // Done: its handling ended; a delivery of it again is settled unrun.
  Done,
};

// The messages of a stream that a program took up together (a batch
// applied in one go), from the first to the last.
struct BatchSpan {
  StreamPosition first;
  StreamPosition last;
  // Whether the message stored at `position` lies in the span: its sequence
  // and its stored time both between the first's and the last's. A sequence
  // given again by a server that lost its store comes with a later time.
  bool holds(const StreamPosition& position) const;
};

class HandledCommands {
 public:
  // Commands of the stream `stream`, recorded in the Backup database (its
  // table `handled_commands`).
  explicit HandledCommands(std::string stream) : stream_(std::move(stream)) {}

  const std::string& stream() const { return stream_; }

  // Whether the command stored at `position` was handled; an error when the
  // record could not be read.
  asio::awaitable<Result<bool>> contains(StreamPosition position) const;
  // Where the command stored at `position` stands.
  asio::awaitable<Result<HandledState>> state(StreamPosition position) const;
  // Records the command stored at `position` as taken, before its handling
  // begins, and yields how many times its handling has begun, this one
  // included: a command taken already and never done is counted once more
  // (an earlier handling never ended: its program died in it). A command
  // done already stays as it is, and 0 is yielded. A database that refuses
  // this record (locked, read-only, full) would refuse the record of its
  // end too: nothing is run until it takes this one.
  asio::awaitable<Result<std::int64_t>> take(StreamPosition position) const;
  // Takes back the latest take of the command stored at `position`: its
  // handling did not begin after all (the program refused it for now and
  // asked for it again later).
  asio::awaitable<Status> untake(StreamPosition position) const;
  // The stored time of the newest command of the stream recorded (taken or
  // done); nothing when none is.
  asio::awaitable<Result<std::optional<std::int64_t>>> newest_stored_at() const;
  // Records the command stored at `position` as handled. Recorded before the
  // command is settled: a program that dies between the two, or whose settle
  // never reaches the server, then settles the command's next delivery
  // without running it.
  asio::awaitable<Status> record(StreamPosition position) const;
  // Marks `span` as begun, in place of the batch marked before it (a
  // program takes up one batch at a time), on `backup`, an open connection
  // to the Backup database outside any transaction: the mark is in the file
  // before the batch's own writes begin. A batch that ended leaves its mark
  // for the next one to replace; one whose handling killed the program is
  // the mark found at the next start (last_begun), and its messages are then
  // handled one at a time, each taken (take) and counted on its own, so
  // that only the one that kills the program reaches its delivery limit.
  // One small row per batch, whatever its size.
  Status mark_begun(db::Connection& backup, const BatchSpan& span) const;
  // The batch last marked begun; nothing when none was.
  Result<std::optional<BatchSpan>> last_begun(db::Connection& backup) const;
  // Forgets what the stream `stream` can no longer hand out: positions below
  // its first stored message or beyond its last (a lost store that has not
  // come that far again; whatever it stores there later has another stored
  // time) and, when it keeps messages for a limited time, positions stored
  // longer ago than that. A position recorded less than `keep_at_least` ago
  // stays in any case: a server killed soon after a removal may come back
  // with the message. How many positions were forgotten.
  asio::awaitable<Result<std::uint64_t>> prune(const StreamInfo& stream,
                                               std::chrono::seconds keep_at_least = KEEP_AT_LEAST) const;

  // How long a handled position is kept even when the stream no longer
  // holds its message.
  static constexpr std::chrono::seconds KEEP_AT_LEAST{3600};

 private:
  std::string stream_;
};

}  // namespace fenlatch_core::bus
