#pragma once
// A program's durable consumer taken away under it by another holder of the
// bus token, once or every half second for 20 s: deleted, or replaced by a
// consumer of the same name with another subject filter. After the last
// change the consumer must stand again with the program's own settings
// within 5 s, a command stored then must be handled, every command stored
// before and during the changes must be handled exactly once, and the
// program must not spin meanwhile (its processor time over the changes is
// held against its own time idle for as long, measured in the same case).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fenlatch_test/nats_server.hpp"

namespace fenlatch_test {

enum class ConsumerChange { DeletedOnce, DeletedRepeatedly, ReplacedOnce, ReplacedRepeatedly };
// A name for a table row.
std::string change_name(ConsumerChange change);
// Its name in a case's listing, in place of the value's bytes.
inline void PrintTo(ConsumerChange change, std::ostream* os) { *os << change_name(change); }
// Every change, for a table with one row each, and its rows' names.
std::vector<ConsumerChange> every_consumer_change();
std::string change_row_name(const ::testing::TestParamInfo<ConsumerChange>& row);

// What follows each `prefix` in `text` up to the first of `ends`, in order:
// the markers of what a program logged doing.
std::vector<std::string> words_after(const std::string& text, const std::string& prefix, const std::string& ends);

// What the table needs of one program, already started and ready.
struct ChurnedProgram {
  std::string stream;
  std::string durable;
  // The subject filter the program's own consumer has (empty: every subject
  // of the stream), and another one the stream accepts, for the replacement.
  std::string own_filter;
  std::string other_filter;
  pid_t pid = -1;
  // Stores one command carrying `marker`; the failure's text, empty when the
  // stream took it.
  std::function<std::string(const std::string& marker)> send;
  // One entry per command the program has carried out so far, by what it
  // did (not by what it logged receiving): the marker, or an empty text
  // where the program's work does not tell its commands apart.
  std::function<std::vector<std::string>()> handled;
  // The program's output, for failure messages.
  std::function<std::string()> output;
};

struct ChurnFigures {
  // From the last change to the consumer seen standing with the program's
  // settings again.
  std::chrono::milliseconds back{0};
  // The program's processor time, in clock ticks, idle and over the changes.
  long idle_ticks = 0;
  long churn_ticks = 0;
};

// Runs one row: gtest failures say what did not hold.
ChurnFigures run_consumer_churn(const NatsServer& server, const ChurnedProgram& program, ConsumerChange change);

}  // namespace fenlatch_test
