// The record of handled commands in the Backup database: a place is known by
// sequence and stored time together, pruning keeps exactly what the stream
// can still hand out (and anything recorded recently), and each handling
// that began is counted, also in a file made before the count was kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/support.hpp"

namespace bus = fenlatch_core::bus;
using fenlatch_test::run_async;
using namespace std::chrono_literals;

namespace {

std::int64_t nanos_ago(std::chrono::seconds ago) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch() - ago)
      .count();
}

std::int64_t take(const bus::HandledCommands& record, bus::StreamPosition at) {
  auto takes = run_async(record.take(at));
  EXPECT_TRUE(takes.ok()) << takes.error().message;
  return takes.value_or(-1);
}

bool holds(const bus::HandledCommands& record, bus::StreamPosition at) {
  auto seen = run_async(record.contains(at));
  EXPECT_TRUE(seen.ok()) << seen.error().message;
  return seen.value_or(false);
}

}  // namespace

TEST(HandledCommandsSandbox, APlaceIsItsSequenceAndStoredTimeInItsOwnStream) {
  FENLATCH_REQUIRE_SANDBOX();
  const bus::HandledCommands record("S");
  const bus::HandledCommands other("T");
  const bus::StreamPosition handled{1, nanos_ago(10s)};
  ASSERT_TRUE(run_async(record.record(handled)).ok());
  EXPECT_TRUE(holds(record, handled));
  // The same sequence given out again by a server that lost its store.
  EXPECT_FALSE(holds(record, bus::StreamPosition{1, nanos_ago(1s)}));
  EXPECT_FALSE(holds(record, bus::StreamPosition{2, handled.stored_at_ns}));
  EXPECT_FALSE(holds(other, handled));
  // Recording again changes nothing.
  ASSERT_TRUE(run_async(record.record(handled)).ok());
  EXPECT_TRUE(holds(record, handled));
}

TEST(HandledCommandsSandbox, PruningForgetsWhatTheStreamCanNoLongerHandOut) {
  FENLATCH_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    bus::StreamPosition at;
    bool kept;
  };
  const Case cases[] = {
      {"below the first stored message", {3, nanos_ago(60s)}, false},
      {"the first stored message", {5, nanos_ago(60s)}, true},
      {"the last stored message", {10, nanos_ago(60s)}, true},
      {"beyond the last (a lost store)", {12, nanos_ago(60s)}, false},
      {"stored longer ago than the stream keeps messages", {7, nanos_ago(7200s)}, false},
      {"stored within the stream's age limit", {8, nanos_ago(600s)}, true},
  };
  const bus::HandledCommands record("S");
  const bus::HandledCommands other("T");
  for (const auto& c : cases) {
    ASSERT_TRUE(run_async(record.record(c.at)).ok()) << c.name;
    ASSERT_TRUE(run_async(other.record(c.at)).ok()) << c.name;
  }
  bus::StreamInfo stream;
  stream.name = "S";
  stream.first_sequence = 5;
  stream.last_sequence = 10;
  stream.limits.max_age = 3600s;

  // Recorded a moment ago: all of it stays for now.
  auto none = run_async(record.prune(stream));
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_EQ(*none, 0u);
  for (const auto& c : cases) EXPECT_TRUE(holds(record, c.at)) << c.name;

  auto pruned = run_async(record.prune(stream, 0s));
  ASSERT_TRUE(pruned.ok()) << pruned.error().message;
  std::uint64_t expected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(holds(record, c.at), c.kept) << c.name;
    // Another stream's record is its own.
    EXPECT_TRUE(holds(other, c.at)) << c.name;
    if (!c.kept) ++expected;
  }
  EXPECT_EQ(*pruned, expected);
}

TEST(HandledCommandsSandbox, EachHandlingThatBeganIsCountedUntilTheCommandIsDone) {
  FENLATCH_REQUIRE_SANDBOX();
  const bus::HandledCommands record("S");
  const bus::StreamPosition at{4, nanos_ago(10s)};
  EXPECT_EQ(take(record, at), 1);
  EXPECT_EQ(take(record, at), 2);
  // A handling refused for now gives its take back.
  ASSERT_TRUE(run_async(record.untake(at)).ok());
  EXPECT_EQ(take(record, at), 2);
  // Another place, and the same place in another stream, count on their own.
  EXPECT_EQ(take(record, bus::StreamPosition{4, nanos_ago(1s)}), 1);
  EXPECT_EQ(take(bus::HandledCommands("T"), at), 1);
  // Done: taking it again changes nothing.
  ASSERT_TRUE(run_async(record.record(at)).ok());
  EXPECT_EQ(take(record, at), 0);
  ASSERT_TRUE(run_async(record.untake(at)).ok());
  EXPECT_TRUE(holds(record, at));
}

TEST(HandledCommandsSandbox, AFileMadeBeforeTheCountKeepsItsRecordAndCountsOnFromIt) {
  FENLATCH_REQUIRE_SANDBOX();
  namespace fs = std::filesystem;
  const fs::path path = fenlatch_core::db::get_db_path_for(fenlatch_core::db::DbKind::Backup);
  fs::create_directories(path.parent_path());
  const bus::StreamPosition taken{7, nanos_ago(20s)};
  const bus::StreamPosition done{6, nanos_ago(30s)};
  {
    // The table as files made before the count hold it, with a command
    // taken and one done.
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &old), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE handled_commands (stream TEXT NOT NULL, stream_sequence INTEGER NOT NULL, "
        "stored_at_ns INTEGER NOT NULL, handled_at INTEGER NOT NULL, "
        "PRIMARY KEY (stream, stream_sequence, stored_at_ns)) WITHOUT ROWID;"
        "INSERT INTO handled_commands VALUES ('S', 7, " + std::to_string(taken.stored_at_ns) + ", -100);"
        "INSERT INTO handled_commands VALUES ('S', 6, " + std::to_string(done.stored_at_ns) + ", 100);";
    char* error = nullptr;
    const int rc = sqlite3_exec(old, sql.c_str(), nullptr, nullptr, &error);
    const std::string why = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(old);
    ASSERT_EQ(rc, SQLITE_OK) << why;
  }
  const bus::HandledCommands record("S");
  EXPECT_TRUE(holds(record, done));
  EXPECT_EQ(take(record, done), 0);
  // Taken once before the count was kept.
  EXPECT_EQ(take(record, taken), 2);
  EXPECT_EQ(take(record, bus::StreamPosition{8, nanos_ago(1s)}), 1);
}

// The batch a program began last is one mark per stream, replaced by the
// next, read back as it was written; a batch holds exactly the places from
// its first to its last, by sequence and stored time together.
TEST(HandledCommandsSandbox, TheBatchBegunLastIsKeptPerStreamAndHoldsItsPlacesOnly) {
  FENLATCH_REQUIRE_SANDBOX();
  auto backup = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
  ASSERT_TRUE(backup.ok()) << backup.error().message;
  const bus::HandledCommands record("S");
  const bus::HandledCommands other("T");
  auto none = record.last_begun(*backup);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  const std::int64_t t = nanos_ago(60s);
  const bus::BatchSpan older{{1, t}, {4, t + 30}};
  const bus::BatchSpan newer{{5, t + 40}, {9, t + 90}};
  ASSERT_TRUE(record.mark_begun(*backup, older).ok());
  ASSERT_TRUE(other.mark_begun(*backup, older).ok());
  ASSERT_TRUE(record.mark_begun(*backup, newer).ok());
  auto last = record.last_begun(*backup);
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->first.sequence, 5u);
  EXPECT_EQ((*last)->first.stored_at_ns, t + 40);
  EXPECT_EQ((*last)->last.sequence, 9u);
  EXPECT_EQ((*last)->last.stored_at_ns, t + 90);
  auto others = other.last_begun(*backup);
  ASSERT_TRUE(others.ok() && others->has_value());
  EXPECT_EQ((*others)->last.sequence, 4u);

  struct Case {
    const char* name;
    bus::StreamPosition at;
    bool held;
  };
  const Case cases[] = {
      {"its first", {5, t + 40}, true},
      {"one within", {7, t + 60}, true},
      {"its last", {9, t + 90}, true},
      {"before it", {4, t + 30}, false},
      {"after it", {10, t + 100}, false},
      {"a sequence within given again later (a lost store)", {7, t + 200}, false},
      {"a sequence within stored before it", {7, t}, false},
  };
  for (const auto& c : cases) EXPECT_EQ((*last)->holds(c.at), c.held) << c.name;
}
