// The leaf link's deny lists against every subject the suite's programs say
// on the bus (the programs' own catalogue): a node's own subjects cross
// neither way, what goes to the fleet's hub crosses out and not in, what the
// hub sends crosses in and not out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_server.hpp"
#include "fenlatch_core/subjects.hpp"

namespace subjects = fenlatch_core::subjects;

namespace {

template <std::size_t N>
std::vector<std::string> deny_list(const char* const (&list)[N]) {
  return std::vector<std::string>(std::begin(list), std::end(list));
}

// Every subject `filter` stands for is denied by one entry of the list.
bool all_denied(const std::vector<std::string>& deny, const std::string& filter) {
  for (const auto& d : deny) {
    if (subjects::covers(d, filter)) return true;
  }
  return false;
}

// Some subject `filter` stands for is denied by an entry of the list.
std::string some_denied(const std::vector<std::string>& deny, const std::string& filter) {
  for (const auto& d : deny) {
    if (subjects::overlap(d, filter)) return d;
  }
  return "";
}

TEST(LeafDenyLists, EachSubjectOfTheProgramsCrossesOnlyTheWayItsReachAllows) {
  const auto exports = deny_list(overseer::LEAF_DENY_EXPORTS);
  const auto imports = deny_list(overseer::LEAF_DENY_IMPORTS);
  ASSERT_FALSE(subjects::catalogue().empty());
  for (const auto& s : subjects::catalogue()) {
    SCOPED_TRACE(s.filter);
    switch (s.reach) {
      case subjects::Reach::Local:
        EXPECT_TRUE(all_denied(exports, s.filter)) << "leaves the node";
        EXPECT_TRUE(all_denied(imports, s.filter)) << "comes in from the fleet";
        break;
      case subjects::Reach::ToFleet:
        EXPECT_EQ(some_denied(exports, s.filter), "") << "kept from the hub";
        EXPECT_TRUE(all_denied(imports, s.filter)) << "other nodes' come in";
        break;
      case subjects::Reach::ToFleetUnguarded:
        EXPECT_EQ(some_denied(exports, s.filter), "") << "kept from the hub";
        break;
      case subjects::Reach::FromFleet:
        EXPECT_EQ(some_denied(imports, s.filter), "") << "kept from the node";
        EXPECT_TRUE(all_denied(exports, s.filter)) << "leaves the node";
        break;
    }
  }
}

// Whether a subscription to `filter` makes the bus server filter what the
// node sends to the hub with the import list: the server lets the
// subscription's interest through the link (no entry matches the filter
// taken literally) while the filter covers an entry of the list.
std::string holds_back_outgoing(const std::vector<std::string>& imports, const std::string& filter) {
  if (filter.find_first_of("*>") == std::string::npos) return "";
  for (const auto& d : imports) {
    if (subjects::matches(d, filter)) return "";
  }
  for (const auto& d : imports) {
    if (subjects::covers(filter, d)) return d;
  }
  return "";
}

// The progress copies are denied inward, so a wildcard listener on the node
// that covers the import list would hold them back from the hub: none of the
// programs' subjects may be one.
TEST(LeafDenyLists, NoSubjectOfTheProgramsHoldsBackWhatGoesToTheHub) {
  const auto imports = deny_list(overseer::LEAF_DENY_IMPORTS);
  ASSERT_TRUE(all_denied(imports, std::string(subjects::BACKUP_PROGRESS_COPY_PREFIX) + "*"));
  for (const auto& s : subjects::catalogue()) {
    EXPECT_EQ(holds_back_outgoing(imports, s.filter), "") << s.filter;
  }
  // The check bites: listeners a local client could hold.
  EXPECT_EQ(holds_back_outgoing(imports, ">"), "heartbeat.>");
  EXPECT_EQ(holds_back_outgoing(imports, "telemetry.>"), "telemetry.smartctl_diagnostics");
  EXPECT_EQ(holds_back_outgoing(imports, "system.*"), "system.shutdown_request");
  // Denied itself, so its interest never crosses.
  EXPECT_EQ(holds_back_outgoing(imports, "daemon.>"), "");
  EXPECT_EQ(holds_back_outgoing(imports, "presence.>"), "");
}

// The table above catches a list entry that blocks a fleet subject or leaves
// a local one open; this one shows that the check itself bites, on lists
// with one entry missing or one too broad.
TEST(LeafDenyLists, AListWithAGapOrAnEntryTooBroadIsCaught) {
  auto exports = deny_list(overseer::LEAF_DENY_EXPORTS);
  auto imports = deny_list(overseer::LEAF_DENY_IMPORTS);
  std::erase(exports, "db.>");
  EXPECT_FALSE(all_denied(exports, subjects::DB_WRITE_BACKUP));
  exports.push_back("telemetry.>");
  EXPECT_EQ(some_denied(exports, std::string(subjects::NODE_FRAME_PREFIX) + "*"), "telemetry.>");
  imports.push_back("commands.>");
  EXPECT_EQ(some_denied(imports, std::string(subjects::NODE_COMMAND_PREFIX) + "*"), "commands.>");
}

}  // namespace
