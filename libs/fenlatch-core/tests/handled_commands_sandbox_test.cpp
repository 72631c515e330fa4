// The record of handled commands in the Backup database: a place is known by
// sequence and stored time together, and pruning keeps exactly what the
// stream can still hand out (and anything recorded recently).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
