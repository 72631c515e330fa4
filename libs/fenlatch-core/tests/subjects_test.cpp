#include "fenlatch_core/subjects.hpp"

#include <gtest/gtest.h>

#include <set>

namespace subjects = fenlatch_core::subjects;

namespace {

TEST(Subjects, MatchCoverAndOverlapFollowTheBusWildcards) {
  struct Case {
    const char* a;
    const char* b;
    bool matches;  // subject b matches filter a
    bool covers;   // filter a covers filter b
    bool overlap;
  };
  const Case cases[] = {
      {"heartbeat.*", "heartbeat.backup_service", true, true, true},
      {"heartbeat.*", "heartbeat", false, false, false},
      {"heartbeat.*", "heartbeat.a.b", false, false, false},
      {"heartbeat.>", "heartbeat.a.b", true, true, true},
      {"heartbeat.>", "heartbeat", false, false, false},
      {"heartbeat.>", "heartbeat.*", true, true, true},
      {"heartbeat.*", "heartbeat.>", true, false, true},  // a literal ">" is one token
      {"telemetry.node.*.>", "telemetry.node.n1", false, false, false},
      {"telemetry.node.*.>", "telemetry.node.*", false, false, false},
      {"telemetry.node.*", "telemetry.node.disk_history", true, true, true},
      {"commands.>", "commands.node.*", true, true, true},
      {"commands.node.*.>", "commands.node.n1.x", true, true, true},
      {"*.backup", "trigger.backup", true, true, true},
      {"*.backup", "trigger.*", false, false, true},
      {">", "_INBOX.abc", true, true, true},
      {"$JS.>", "$JS.API.>", true, true, true},
      {"$JS.API.>", "$JS.>", false, false, true},
      {"telemetry.backup.>", "telemetry.node.*", false, false, false},
      {"system.shutdown_request", "system.shutdown_request", true, true, true},
      {"system.shutdown_request", "system.restart_engines", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(subjects::matches(c.a, c.b), c.matches);
    EXPECT_EQ(subjects::covers(c.a, c.b), c.covers);
    EXPECT_EQ(subjects::overlap(c.a, c.b), c.overlap);
    EXPECT_EQ(subjects::overlap(c.b, c.a), c.overlap);
  }
}

TEST(Subjects, TheCatalogueNamesEachSubjectOnceWithAReach) {
  std::set<std::string> seen;
  for (const auto& s : subjects::catalogue()) {
    EXPECT_TRUE(seen.insert(s.filter).second) << s.filter;
    EXPECT_FALSE(s.filter.empty());
  }
  EXPECT_TRUE(seen.count(std::string(subjects::BACKUP_PROGRESS_COPY_PREFIX) + "*"));
  EXPECT_TRUE(seen.count(std::string(subjects::NODE_COMMAND_PREFIX) + "*"));
}

}  // namespace
