#include "fenlatch_core/handled_commands.hpp"

#include <utility>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/runtime.hpp"

namespace fenlatch_core::bus {

namespace {

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t unix_nanos_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sequences are unsigned on the bus and signed in SQLite; no stream comes
// near the difference.
std::int64_t as_column(std::uint64_t sequence) { return static_cast<std::int64_t>(sequence); }

}  // namespace

bool BatchSpan::holds(const StreamPosition& position) const {
  return first.sequence <= position.sequence && position.sequence <= last.sequence &&
         first.stored_at_ns <= position.stored_at_ns && position.stored_at_ns <= last.stored_at_ns;
}

Status HandledCommands::mark_begun(db::Connection& backup, const BatchSpan& span) const {
  static const std::string sql =
      "INSERT OR REPLACE INTO begun_batches (stream, first_sequence, first_stored_at_ns, last_sequence, "
      "last_stored_at_ns) VALUES (?1, ?2, ?3, ?4, ?5)";
  auto st = backup.prepare_cached(sql);
  if (!st) return st.error();
  if (auto b = st->bind_text(1, stream_); !b) return b;
  if (auto b = st->bind_int64(2, as_column(span.first.sequence)); !b) return b;
  if (auto b = st->bind_int64(3, span.first.stored_at_ns); !b) return b;
  if (auto b = st->bind_int64(4, as_column(span.last.sequence)); !b) return b;
  if (auto b = st->bind_int64(5, span.last.stored_at_ns); !b) return b;
  return st->run();
}

Result<std::optional<BatchSpan>> HandledCommands::last_begun(db::Connection& backup) const {
  auto st = backup.prepare(
      "SELECT first_sequence, first_stored_at_ns, last_sequence, last_stored_at_ns FROM begun_batches "
      "WHERE stream = ?1");
  if (!st) return st.error();
  if (auto b = st->bind_text(1, stream_); !b) return b.error();
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return std::optional<BatchSpan>();
  BatchSpan span;
  span.first = StreamPosition{static_cast<std::uint64_t>(st->column_int64(0)), st->column_int64(1)};
  span.last = StreamPosition{static_cast<std::uint64_t>(st->column_int64(2)), st->column_int64(3)};
  return std::optional<BatchSpan>(span);
}

asio::awaitable<Result<HandledState>> HandledCommands::state(StreamPosition position) const {
  auto look = [stream = stream_, position]() -> Result<HandledState> {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return conn.error();
    auto st = conn->prepare(
        "SELECT handled_at FROM handled_commands WHERE stream = ?1 AND stream_sequence = ?2 AND stored_at_ns = ?3");
    if (!st) return st.error();
    if (auto b = st->bind_text(1, stream); !b) return b.error();
    if (auto b = st->bind_int64(2, as_column(position.sequence)); !b) return b.error();
    if (auto b = st->bind_int64(3, position.stored_at_ns); !b) return b.error();
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return HandledState::Unseen;
    // A taken command carries the time it was taken as a negative number.
    return st->column_int64(0) < 0 ? HandledState::Taken : HandledState::Done;
  };
  co_return co_await runtime::run_blocking(std::move(look));
}

asio::awaitable<Result<bool>> HandledCommands::contains(StreamPosition position) const {
  Result<HandledState> at = co_await state(position);
  if (!at) co_return at.error();
  co_return *at == HandledState::Done;
}

asio::awaitable<Result<std::int64_t>> HandledCommands::take(StreamPosition position) const {
  auto write = [stream = stream_, position]() -> Result<std::int64_t> {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return conn.error();
    // A done command is left as it is; a taken one is counted once more.
    auto st = conn->prepare(
        "INSERT INTO handled_commands (stream, stream_sequence, stored_at_ns, handled_at, takes) "
        "VALUES (?1, ?2, ?3, ?4, 1) ON CONFLICT (stream, stream_sequence, stored_at_ns) "
        "DO UPDATE SET takes = takes + 1 WHERE handled_at < 0 RETURNING takes");
    if (!st) return st.error();
    if (auto b = st->bind_text(1, stream); !b) return b.error();
    if (auto b = st->bind_int64(2, as_column(position.sequence)); !b) return b.error();
    if (auto b = st->bind_int64(3, position.stored_at_ns); !b) return b.error();
    if (auto b = st->bind_int64(4, -unix_seconds_now()); !b) return b.error();
    auto row = st->step();
    if (!row) return row.error();
    // No row: the command was done already.
    const std::int64_t takes = *row ? st->column_int64(0) : 0;
    // The statement ends (and its change is in the file) only once stepped
    // past its last row.
    if (*row) {
      auto end = st->step();
      if (!end) return end.error();
    }
    return takes;
  };
  co_return co_await runtime::run_blocking(std::move(write));
}

asio::awaitable<Status> HandledCommands::untake(StreamPosition position) const {
  auto write = [stream = stream_, position]() -> Status {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return conn.error();
    auto st = conn->prepare(
        "UPDATE handled_commands SET takes = takes - 1 WHERE stream = ?1 AND stream_sequence = ?2 "
        "AND stored_at_ns = ?3 AND handled_at < 0 AND takes > 0");
    if (!st) return st.error();
    if (auto b = st->bind_text(1, stream); !b) return b;
    if (auto b = st->bind_int64(2, as_column(position.sequence)); !b) return b;
    if (auto b = st->bind_int64(3, position.stored_at_ns); !b) return b;
    return st->run();
  };
  co_return co_await runtime::run_blocking(std::move(write));
}

asio::awaitable<Result<std::optional<std::int64_t>>> HandledCommands::newest_stored_at() const {
  auto look = [stream = stream_]() -> Result<std::optional<std::int64_t>> {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return conn.error();
    auto st = conn->prepare("SELECT MAX(stored_at_ns) FROM handled_commands WHERE stream = ?1");
    if (!st) return st.error();
    if (auto b = st->bind_text(1, stream); !b) return b.error();
    auto row = st->step();
    if (!row) return row.error();
    if (!*row || st->column_type(0) == SQLITE_NULL) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(st->column_int64(0));
  };
  co_return co_await runtime::run_blocking(std::move(look));
}

asio::awaitable<Status> HandledCommands::record(StreamPosition position) const {
  auto write = [stream = stream_, position]() -> Status {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return conn.error();
    auto st = conn->prepare(
        "INSERT OR REPLACE INTO handled_commands (stream, stream_sequence, stored_at_ns, handled_at) "
        "VALUES (?1, ?2, ?3, ?4)");
    if (!st) return st.error();
    if (auto b = st->bind_text(1, stream); !b) return b;
    if (auto b = st->bind_int64(2, as_column(position.sequence)); !b) return b;
    if (auto b = st->bind_int64(3, position.stored_at_ns); !b) return b;
    if (auto b = st->bind_int64(4, unix_seconds_now()); !b) return b;
    return st->run();
  };
  co_return co_await runtime::run_blocking(std::move(write));
}

asio::awaitable<Result<std::uint64_t>> HandledCommands::prune(const StreamInfo& stream,
                                                              std::chrono::seconds keep_at_least) const {
  const std::int64_t handled_before = unix_seconds_now() - keep_at_least.count();
  // Nothing is older than the stream's age limit when it has none.
  const std::int64_t stored_before =
      stream.limits.max_age.count() > 0
          ? unix_nanos_now() -
                std::chrono::duration_cast<std::chrono::nanoseconds>(stream.limits.max_age).count()
          : 0;
  auto forget = [name = stream_, first = stream.first_sequence, last = stream.last_sequence, handled_before,
                 stored_before]() -> Result<std::uint64_t> {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn) return conn.error();
    auto st = conn->prepare(
        "DELETE FROM handled_commands WHERE stream = ?1 AND ABS(handled_at) <= ?2 "
        "AND (stream_sequence < ?3 OR stream_sequence > ?4 OR stored_at_ns < ?5)");
    if (!st) return st.error();
    if (auto b = st->bind_text(1, name); !b) return b.error();
    if (auto b = st->bind_int64(2, handled_before); !b) return b.error();
    if (auto b = st->bind_int64(3, as_column(first)); !b) return b.error();
    if (auto b = st->bind_int64(4, as_column(last)); !b) return b.error();
    if (auto b = st->bind_int64(5, stored_before); !b) return b.error();
    if (auto ran = st->run(); !ran) return ran.error();
    return static_cast<std::uint64_t>(conn->changes());
  };
  co_return co_await runtime::run_blocking(std::move(forget));
}

}  // namespace fenlatch_core::bus
