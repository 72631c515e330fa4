// The leaf link's deny lists against every subject the suite's programs say
// on the bus (the programs' own catalogue): a node's own subjects cross
// neither way, what goes to the fleet's hub crosses out and is not denied in,
// what the hub sends crosses in and not out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bus_server.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_test/fleet.hpp"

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
        // Once a local wildcard listener covers the import list, the server
        // holds back what the node sends on any subject that list names.
        EXPECT_EQ(some_denied(imports, s.filter), "") << "held back from the hub by a local listener";
        break;
      case subjects::Reach::FromFleet:
        EXPECT_EQ(some_denied(imports, s.filter), "") << "kept from the node";
        EXPECT_TRUE(all_denied(exports, s.filter)) << "leaves the node";
        break;
    }
  }
}

// Any client on the node may listen with a wildcard that covers an entry of
// the import list (">" does, and so does "commands.node.>"); from then on the
// server holds back whatever the node sends on a subject the list names,
// until the link is made again. The table above keeps every subject that
// goes to the hub out of the list; this one shows that it would catch the
// two that go out and that other nodes also send: the progress copies and
// the answers to the fleet.
TEST(LeafDenyLists, ASubjectThatGoesToTheHubDeniedInwardIsCaught) {
  auto imports = deny_list(overseer::LEAF_DENY_IMPORTS);
  // Such listeners turn the filter on.
  for (const char* listener : {">", "commands.node.>", "telemetry.>"}) {
    EXPECT_TRUE(std::any_of(imports.begin(), imports.end(), [&](const std::string& d) {
      return subjects::covers(listener, d);
    })) << listener;
  }
  const std::string copies = std::string(subjects::BACKUP_PROGRESS_COPY_PREFIX) + "*";
  const std::string answers = std::string(subjects::FLEET_REPLY_PREFIX) + "*.>";
  EXPECT_EQ(some_denied(imports, copies), "");
  EXPECT_EQ(some_denied(imports, answers), "");
  imports.push_back("telemetry.backup.>");
  imports.push_back(subjects::FLEET_REPLIES);
  EXPECT_EQ(some_denied(imports, copies), "telemetry.backup.>");
  EXPECT_EQ(some_denied(imports, answers), subjects::FLEET_REPLIES);
}

// The hub's permissions for one node's leaf user (the README's, which the
// fleet cases run the hub with): every subject the node sends to the hub and
// every one the hub sends it, for the node's own id, and nothing of another
// node's (the disk history names no node) nor of the node's own traffic.
TEST(LeafDenyLists, TheHubsPermissionsForANodeLetThroughItsFleetSubjectsAndNoOtherNodes) {
  const auto publish = fenlatch_test::hub_publish_permissions("n1");
  const auto subscribe = fenlatch_test::hub_subscribe_permissions("n1");
  const auto for_node = [](std::string filter, const std::string& id) {
    for (auto pos = filter.find('*'); pos != std::string::npos; pos = filter.find('*'))
      filter.replace(pos, 1, id);
    return filter;
  };
  for (const auto& s : subjects::catalogue()) {
    SCOPED_TRACE(s.filter);
    const bool names_a_node = s.filter.find('*') != std::string::npos;
    switch (s.reach) {
      case subjects::Reach::Local:
        EXPECT_EQ(some_denied(publish, s.filter), "");
        EXPECT_EQ(some_denied(subscribe, s.filter), "");
        break;
      case subjects::Reach::ToFleet:
        EXPECT_TRUE(all_denied(publish, for_node(s.filter, "n1")));
        if (names_a_node) {
          EXPECT_EQ(some_denied(publish, for_node(s.filter, "n2")), "");
        }
        EXPECT_EQ(some_denied(subscribe, s.filter), "");
        break;
      case subjects::Reach::FromFleet:
        EXPECT_TRUE(all_denied(subscribe, for_node(s.filter, "n1")));
        if (s.filter.rfind(subjects::NODE_COMMAND_PREFIX, 0) == 0) {
          EXPECT_EQ(some_denied(subscribe, for_node(s.filter, "n2")), "");
        }
        EXPECT_EQ(some_denied(publish, s.filter), "");
        break;
    }
  }
  // These are the README's lists, entry for entry: its hub block for the
  // node holds each of them as the node user's permissions.
  const std::string readme = fenlatch_test::readme_hub_config({"n1"}, [](const std::string&) { return "x"; });
  const auto listed = [&](const char* key, const std::vector<std::string>& subjects) {
    std::string list;
    for (const auto& subject : subjects) list += (list.empty() ? "\"" : "\", \"") + subject;
    const auto at = readme.find(std::string(key) + ": [");
    if (at == std::string::npos) return std::string();
    std::string found = readme.substr(at + std::strlen(key) + 3, readme.find(']', at) - at - std::strlen(key) - 3);
    std::string flat;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i] == '\n') {
        while (i + 1 < found.size() && found[i + 1] == ' ') ++i;
        flat += ' ';
      } else {
        flat += found[i];
      }
    }
    return flat == list + "\"" ? std::string("same") : flat;
  };
  EXPECT_EQ(listed("publish", publish), "same");
  EXPECT_EQ(listed("subscribe", subscribe), "same");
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
