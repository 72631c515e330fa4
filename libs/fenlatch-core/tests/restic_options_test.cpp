// The table of restic's commands and options against the installed restic
// itself: its help lists exactly the options the table knows, with the same
// one-letter names and the same need for a value, so that a restic that
// gains an option fails here instead of being run with it unjudged; and its
// command lookup finds the command the table's lookup finds.

#include "fenlatch_core/restic/options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/restic_repo.hpp"

namespace restic_table = fenlatch_core::restic::options;
using namespace std::chrono_literals;

namespace {

struct Listed {
  char shorthand = 0;
  bool shows_value = false;  // a word for the value follows the name
  bool operator==(const Listed&) const = default;
};

using Listing = std::map<std::string, Listed>;

fenlatch_core::Result<fenlatch_core::process::Captured> run_installed_restic(std::vector<std::string> args) {
  fenlatch_core::process::SpawnOptions o;
  o.argv = {fenlatch_test::installed_restic()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // No repository is opened by a help text; nothing here may name one.
  o.env_overrides = {{"RESTIC_REPOSITORY", ""}, {"RESTIC_PASSWORD", ""}};
  return fenlatch_core::process::run_capture(o, 60s);
}

std::string help_of(const std::vector<std::string>& args) {
  auto ran = run_installed_restic(args);
  EXPECT_TRUE(ran.ok()) << ran.error().message;
  if (!ran) return {};
  EXPECT_TRUE(ran->status.exited && ran->status.code == 0) << ran->err;
  return ran->out;
}

// The options of one section ("Flags:" or "Global Flags:") of a help text:
// lines "  -x, --name word   text" or "      --name   text".
Listing help_section(const std::string& help, const std::string& title) {
  Listing out;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == title) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.empty() || line[0] != ' ') break;
    const std::string head = line.substr(0, line.find("   ", line.find_first_not_of(' ')));
    std::istringstream words(head);
    std::string word;
    Listed listed;
    std::string name;
    while (words >> word) {
      if (word.size() == 3 && word[0] == '-' && word[2] == ',') {
        listed.shorthand = word[1];
      } else if (name.empty() && word.starts_with("--")) {
        name = word.substr(2);
      } else {
        listed.shows_value = true;
      }
    }
    EXPECT_FALSE(name.empty()) << line;
    out[name] = listed;
  }
  EXPECT_TRUE(inside) << title << " missing in:\n" << help;
  return out;
}

Listing from_table(std::span<const restic_table::Option> table) {
  Listing out;
  for (const auto& o : table) {
    EXPECT_FALSE(out.count(std::string(o.name))) << o.name << " twice";
    // restic's help shows a word for a counting option too ("-v, --verbose n").
    out[std::string(o.name)] = Listed{o.shorthand, o.takes != restic_table::Takes::Nothing};
  }
  return out;
}

std::string usage_command(const std::string& help) {
  const auto at = help.find("Usage:\n  restic ");
  if (at == std::string::npos) return "?";
  std::istringstream rest(help.substr(at + 16));
  std::string word;
  rest >> word;
  return word == "[command]" ? "" : word;
}

}  // namespace

TEST(ResticOptions, TableListsExactlyWhatTheInstalledResticHelpLists) {
  ASSERT_FALSE(fenlatch_test::installed_restic().empty()) << "restic is part of the test machine";
  const std::string root = help_of({"--help"});
  // Every command restic lists, and no other ("help" is the help system).
  std::set<std::string> listed_commands;
  {
    std::istringstream in(root.substr(root.find("Available Commands:\n") + 20));
    std::string line;
    while (std::getline(in, line) && !line.empty()) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      if (name != "help") listed_commands.insert(name);
    }
  }
  std::set<std::string> table_commands;
  for (const auto& c : restic_table::commands()) table_commands.insert(std::string(c.name));
  EXPECT_EQ(table_commands, listed_commands);

  Listing global = from_table(restic_table::global_options());
  Listing root_flags = help_section(root, "Flags:");
  root_flags.erase("help");
  EXPECT_EQ(global, root_flags) << "restic's global options changed";
  for (const auto& command : restic_table::commands()) {
    const std::string help = help_of({std::string(command.name), "--help"});
    EXPECT_EQ(from_table(command.options), help_section(help, "Flags:")) << command.name;
    EXPECT_EQ(global, help_section(help, "Global Flags:")) << command.name;
  }
}

// restic 0.14 keeps older options of copy and init that its help does not
// show; the table leaves them out, so they are unknown to it and refused.
TEST(ResticOptions, HiddenLegacyOptionsExistInResticButNotInTheTable) {
  ASSERT_FALSE(fenlatch_test::installed_restic().empty());
  for (const char* command : {"copy", "init"}) {
    const auto* entry = restic_table::find_command(command);
    ASSERT_NE(entry, nullptr);
    for (const char* hidden : {"repo2", "password-command2", "password-file2", "repository-file2", "key-hint2"}) {
      // restic parses its options before it shows help: an option it did not
      // know would fail here.
      auto ran = run_installed_restic({command, std::string("--") + hidden, "x", "--help"});
      ASSERT_TRUE(ran.ok());
      EXPECT_EQ(ran->status.code, 0) << command << " --" << hidden << ": " << ran->err;
      EXPECT_EQ(restic_table::find_long(entry->options, hidden), nullptr) << hidden;
      EXPECT_EQ(restic_table::find_long(restic_table::global_options(), hidden), nullptr) << hidden;
    }
    auto unknown = run_installed_restic({command, "--no-such-option", "x", "--help"});
    ASSERT_TRUE(unknown.ok());
    EXPECT_NE(unknown->status.code, 0);
  }
}

// Which argument restic takes as its command, asked of restic itself: with
// "--help" added at the end (which changes no lookup: it is the last
// argument and needs none after it), restic prints the usage of the command
// it found, or its own for none. (Lists restic rejects while parsing their
// options, such as an unknown option, print no usage: they are left to the
// classifier's table.)
TEST(ResticOptions, CommandLookupFindsTheCommandResticFinds) {
  ASSERT_FALSE(fenlatch_test::installed_restic().empty());
  struct Case {
    std::vector<std::string> args;
    const char* command;  // "" for none
  } cases[] = {
      {{"snapshots", "--json"}, "snapshots"},
      // An option restic's lookup does not know takes the next argument.
      {{"--add", "snapshots", "tag", "--add", "x"}, "tag"},
      {{"--dry-run", "snapshots", "prune"}, "prune"},
      {{"--host", "ls", "backup"}, "backup"},
      {{"-H", "ls", "snapshots"}, "snapshots"},
      // "--help" and "-h" are not known to the lookup either.
      {{"--help", "snapshots", "ls"}, "ls"},
      {{"-h", "snapshots", "ls"}, "ls"},
      // Global switches and counters stand alone.
      {{"--json", "--no-lock", "-q", "stats"}, "stats"},
      {{"-v", "ls"}, "ls"},
      {{"--verbose", "ls"}, "ls"},
      {{"--insecure-tls", "cat"}, "cat"},
      // Global options with values, given either way.
      {{"-o", "s3.connections=2", "check"}, "check"},
      {{"-o=s3.connections=2", "check"}, "check"},
      {{"--limit-upload", "10", "unlock"}, "unlock"},
      {{"--limit-upload=10", "unlock"}, "unlock"},
      // A cluster of short options never takes the next argument here.
      {{"-vq", "snapshots", "tag"}, "snapshots"},
      // The empty argument is skipped.
      {{"", "snapshots"}, "snapshots"},
      // With one argument left after an option that takes a value, the
      // lookup stops.
      {{"-r", "snapshots"}, ""},
      {{"--key-hint", "ls"}, ""},
      {{"--json"}, ""},
      {{}, ""},
      // "--" ends the lookup, unless it is an option's value.
      {{"--", "snapshots"}, ""},
      {{"--key-hint", "--", "snapshots"}, "snapshots"},
      {{"--no-lock", "--key-hint", "snapshots", "check"}, "check"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    const auto at = restic_table::command_position(c.args);
    EXPECT_EQ(at ? c.args[*at] : std::string(), c.command) << shown;
    std::vector<std::string> asked = c.args;
    asked.emplace_back("--help");
    auto ran = run_installed_restic(asked);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(usage_command(ran->out), c.command) << shown << "\n" << ran->out << ran->err;
  }
}
