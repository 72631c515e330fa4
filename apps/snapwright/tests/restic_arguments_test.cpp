// Which argument lists "execute_restic" runs and which it refuses: it runs
// only restic's known commands with their known options, and refuses those
// that would make restic start another program, read or write a file the
// caller names with the worker's rights, use another repository or cache, or
// replace itself.

#include "control/restic_arguments.hpp"

#include <gtest/gtest.h>

#include "fenlatch_core/restic/classifier.hpp"
#include "fenlatch_core/restic/options.hpp"

using snapwright::control::describe_restic_arguments;
using snapwright::control::refuse_restic_arguments;
using snapwright::control::with_no_lock;

namespace {

std::string shown_list(const std::vector<std::string>& args) {
  std::string shown;
  for (const auto& a : args) shown += "[" + a + "]";
  return shown;
}

}  // namespace

TEST(ResticArguments, AllowedAndRefusedLists) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {"read-only listing", {"snapshots", "--json"}, false},
      {"backup of a folder", {"backup", "/Users/a/Documents", "--tag", "manual"}, false},
      {"find with a pattern", {"find", "*.txt"}, false},
      {"an ordinary storage setting", {"-o", "s3.region=eu-west-1", "snapshots"}, false},
      {"a setting glued to its option", {"--option=s3.connections=4", "check"}, false},
      {"a setting glued to -o", {"-os3.connections=4", "check"}, false},
      {"a setting after -o=", {"-o=local.connections=2", "check"}, false},
      {"password command as an option", {"--password-command", "sh -c id", "snapshots"}, true},
      {"password command with its value glued", {"--password-command=sh -c id", "snapshots"}, true},
      {"password command where the lookup sees a value", {"--tag", "--password-command", "sh", "snapshots"}, true},
      {"password command after a short option", {"-l", "--PASSWORD-COMMAND=x", "ls"}, true},
      {"sftp command setting", {"-o", "sftp.command=ssh evil", "snapshots"}, true},
      {"sftp setting glued to -o", {"-osftp.command=sh", "snapshots"}, true},
      {"sftp setting behind a cluster of short options", {"-vosftp.args=-v", "snapshots"}, true},
      {"any sftp setting", {"--option", "sftp.connections=2", "snapshots"}, true},
      {"rclone program", {"--option=rclone.program=/bin/sh", "snapshots"}, true},
      {"any rclone setting", {"-o", "rclone.timeout=1m", "snapshots"}, true},
      {"a setting naming a command of another backend", {"-o", "s3.command=x", "snapshots"}, true},
      {"a setting giving arguments", {"-o=foo.extra-args=x", "snapshots"}, true},
      {"a setting in another letter case", {"-o", "S3.connections=2", "snapshots"}, true},
      {"self update", {"self-update", "--output", "/usr/local/bin/restic"}, true},
      {"generate writes files", {"generate", "--man", "/etc"}, true},
      {"generate where the lookup sees a value", {"-r", "x", "generate"}, true},
      {"mount", {"mount", "/mnt"}, true},
      {"repository on rclone", {"-r", "rclone:remote:path", "snapshots"}, true},
      {"repository on sftp glued", {"--repo=sftp:host:/srv/repo", "snapshots"}, true},
      {"another local repository", {"--repo", "/srv/other", "snapshots"}, true},
      {"repository from a file", {"--repository-file", "/tmp/repo", "snapshots"}, true},
      {"repository from a file, glued", {"--repository-file=/tmp/repo", "snapshots"}, true},
      {"restore into a folder the caller picks", {"restore", "latest", "--target", "/Users/a/Restored"}, false},
      {"restore into a folder, short and glued", {"restore", "latest", "-t/Users/a/Restored"}, false},
      // The worker's own cache folder is the only one restic uses.
      {"a cache folder the caller picks", {"--cache-dir", "/Volumes/X/cache", "snapshots"}, true},
      {"cache folder glued", {"--cache-dir=/Volumes/X/cache", "stats"}, true},
      {"no cache at all", {"--no-cache", "stats"}, false},
      // Reading a file the caller names, with the worker's rights.
      {"a password file", {"--password-file", "/Users/a/pw", "snapshots"}, true},
      {"a password file, short", {"-p", "/Users/a/pw", "snapshots"}, true},
      {"a password file behind a switch", {"-qp/etc/shadow", "snapshots"}, true},
      {"a list of files to back up", {"backup", "--files-from", "/etc/shadow"}, true},
      {"a file of exclude patterns", {"backup", "/data", "--iexclude-file=/etc/shadow"}, true},
      {"a new key's password from a file", {"key", "add", "--new-password-file", "/etc/shadow"}, true},
      {"a client certificate", {"--tls-client-cert", "/etc/ssl/private/key.pem", "snapshots"}, true},
      {"a root certificate", {"--cacert=/tmp/ca.pem", "snapshots"}, true},
      {"no certificate check", {"--insecure-tls", "snapshots"}, true},
      {"backup of the worker's input", {"backup", "--stdin"}, true},
      {"copy with a source password command", {"copy", "--from-repo", "/srv/a", "--from-password-command", "id"}, true},
      {"init with a source password command glued", {"init", "--from-repo=/srv/a", "--from-password-command=id"}, true},
      {"source repository from a file", {"copy", "--from-repository-file", "/tmp/addr"}, true},
      {"source repository from a file, glued, upper case", {"copy", "--FROM-Repository-File=/tmp/addr"}, true},
      {"copy at all", {"copy", "--host", "h"}, true},
      {"init of the request's repository", {"init", "--repository-version", "2"}, false},
      // restic's hidden older options of copy and init.
      {"a second repository, hidden", {"copy", "--repo2", "/r", "--password-command2", "id"}, true},
      {"init with a hidden second repository", {"init", "--repo2", "/r"}, true},
      {"init with a hidden password command", {"init", "--password-command2=id"}, true},
      {"init with a hidden password file", {"init", "--password-file2", "/etc/shadow"}, true},
      {"init with a hidden repository file", {"init", "--repository-file2", "/root/addr"}, true},
      {"init with a hidden key hint", {"init", "--key-hint2", "abc"}, true},
      {"a password command under any prefix", {"--new-password-command=id", "key", "add"}, true},
      {"a name that only contains the words", {"--password-command-help", "snapshots"}, true},
      // Options of one command given to another.
      {"an option of tag given to snapshots", {"snapshots", "--add", "x"}, true},
      {"an option of another command before the command", {"--add", "snapshots", "tag", "--add", "x"}, false},
      {"an unknown short option", {"snapshots", "-Z"}, true},
      {"an unknown letter in a cluster", {"ls", "-lZ", "latest"}, true},
      // The command.
      {"no command", {"--json"}, true},
      {"an unknown command", {"frobnicate"}, true},
      {"restic's help command", {"help"}, true},
      {"nothing", {}, true},
      {"a value that reads as an option", {"snapshots", "--tag", "--json"}, true},
      {"the same value given inline", {"snapshots", "--tag=--json"}, false},
      {"an option without its value", {"snapshots", "--host"}, true},
      {"options after the end of options are arguments", {"find", "--", "--password-command"}, false},
      {"counting switches", {"-vvv", "check", "--verbose=2"}, false},
      {"a switch given a value", {"--json=false", "snapshots"}, false},
  };
  for (const auto& c : cases) {
    const auto refusal = refuse_restic_arguments(c.args);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name << ": " << refusal.value_or("(allowed)");
    if (refusal) {
      EXPECT_EQ(refusal->rfind("Cannot execute restic: ", 0), 0u) << c.name;
    }
  }
}

// "--no-lock" goes among the options: behind a "--" restic would read it as
// a snapshot id and take its repository lock after all.
TEST(ResticArguments, NoLockGoesBeforeTheEndOfOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> run;
  } cases[] = {
      {"no end of options", {"snapshots", "--json"}, {"snapshots", "--json", "--no-lock"}},
      {"nothing but the command", {"snapshots"}, {"snapshots", "--no-lock"}},
      {"already given", {"--no-lock", "snapshots"}, {"--no-lock", "snapshots"}},
      {"already given after the command", {"ls", "--no-lock", "latest"}, {"ls", "--no-lock", "latest"}},
      {"a snapshot id behind the end of options",
       {"snapshots", "--json", "--", "4f2a9c1e"},
       {"snapshots", "--json", "--no-lock", "--", "4f2a9c1e"}},
      {"nothing behind the end of options", {"check", "--"}, {"check", "--no-lock", "--"}},
      {"given only as a name behind the end of options",
       {"find", "--", "--no-lock"},
       {"find", "--no-lock", "--", "--no-lock"}},
      {"given before the end of options", {"ls", "--no-lock", "--", "latest"}, {"ls", "--no-lock", "--", "latest"}},
      {"a second end of options is a name",
       {"find", "--", "a", "--", "b"},
       {"find", "--no-lock", "--", "a", "--", "b"}},
      {"an option spelt with a value is another argument",
       {"--no-lock=true", "snapshots"},
       {"--no-lock=true", "snapshots", "--no-lock"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_no_lock(c.args), c.run) << c.name << ": " << shown_list(c.args);
  }
}

// The texts name the option or the command the list fails on.
TEST(ResticArguments, RefusalTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"init", "--repo2", "/r", "--password-command2", "id"},
       R"(Cannot execute restic: "--repo2" is not an option of restic's "init" command)"},
      {{"copy", "--password-command2=id"},
       R"(Cannot execute restic: "--password-command2" is not an option of restic's "copy" command)"},
      {{"--password-command", "id", "snapshots"},
       R"(Cannot execute restic: "--password-command" would make restic run another program)"},
      {{"--repository-file=/a"},
       R"(Cannot execute restic: "--repository-file" is not allowed; the repository comes from the request)"},
      {{"-qr", "/other", "snapshots"},
       R"(Cannot execute restic: "-r" is not allowed; the repository comes from the request)"},
      {{"--cache-dir", "/Users", "snapshots"},
       R"(Cannot execute restic: "--cache-dir" is not allowed: restic keeps its cache in the worker's own cache folder)"},
      {{"snapshots", "--add", "x"},
       R"(Cannot execute restic: "--add" is not an option of restic's "snapshots" command)"},
      {{"--add", "x"}, R"(Cannot execute restic: "--add" is not a global option of restic)"},
      {{"frobnicate", "--json"}, "Cannot execute restic: the arguments name no restic command this worker runs"},
      {{"copy", "--host", "h"},
       R"(Cannot execute restic: the command "copy" is not allowed: it reads a second repository, whose password only a program or a file could give)"},
      {{"snapshots", "--host"}, R"(Cannot execute restic: "--host" needs a value)"},
      {{"snapshots", "-H", "--json"},
       R"(Cannot execute restic: the value given to "-H" looks like an option; give it as "-H=..." instead)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse_restic_arguments(c.args).value_or("(allowed)"), c.text) << shown_list(c.args);
  }
  const auto setting = refuse_restic_arguments({"-o", "sftp.command=ssh", "snapshots"});
  ASSERT_TRUE(setting.has_value());
  EXPECT_EQ(setting->rfind(R"(Cannot execute restic: "-o" may set only local.connections, )", 0), 0u) << *setting;
}

TEST(ResticArguments, RefusalsNeverRepeatTheValueThatCameWithTheOption) {
  const std::vector<std::vector<std::string>> lists = {
      {"--password-command=echo s3cret", "snapshots"},
      {"-o", "sftp.command=ssh -i s3cret host"},
      {"-osftp.command=s3cret", "snapshots"},
      {"-r", "rclone::sftp,pass=s3cret:path", "snapshots"},
      {"-rs3cret", "snapshots"},
      {"copy", "--from-password-command=echo s3cret"},
      {"copy", "--from-repository-file=/s3cret"},
      {"init", "--password-command2=s3cret"},
      {"init", "--repo2", "s3cret"},
      {"s3cret"},
      {"--json", "s3cret", "--x"},
      {"snapshots", "--tag", "--s3cret"},
  };
  for (const auto& args : lists) {
    const auto refusal = refuse_restic_arguments(args);
    ASSERT_TRUE(refusal.has_value()) << shown_list(args);
    EXPECT_EQ(refusal->find("s3cret"), std::string::npos) << *refusal;
  }
}

// Every list the check lets through names a command the table allows and
// only options the table allows for it; a writing command the lookup finds
// is never called read-only. Walked over every command and option of the
// table, alone and put before the command.
TEST(ResticArguments, WhatPassesIsOnlyWhatTheTableAllows) {
  namespace table = fenlatch_core::restic::options;
  for (const auto& command : table::commands()) {
    const std::string name(command.name);
    EXPECT_EQ(refuse_restic_arguments({name}).has_value(), !command.refusal.empty()) << name;
    auto try_option = [&](const table::Option& o, bool own) {
      const std::string arg = "--" + std::string(o.name) + (o.takes == table::Takes::Value ? "=v" : "");
      const bool allowed = o.refusal.empty() && command.refusal.empty() && o.name != "option";
      for (const bool before : {false, true}) {
        const std::vector<std::string> args = before ? std::vector<std::string>{arg, name}
                                                     : std::vector<std::string>{name, arg};
        // Before the command, a switch of the command's own is unknown to
        // restic's lookup, which takes the command for its value: no command
        // is left. Global switches and values given inline are fine there.
        const bool runs = allowed && (!before || !own || o.takes == table::Takes::Value);
        const auto refusal = refuse_restic_arguments(args);
        EXPECT_EQ(!refusal.has_value(), runs) << shown_list(args) << (own ? " (own)" : " (global)") << ": "
                                                 << refusal.value_or("(allowed)");
        if (!refusal) {
          EXPECT_EQ(fenlatch_core::restic::classifier::determine_is_read_only_restic_command(args),
                    fenlatch_core::restic::classifier::is_read_only_restic_subcommand(name))
              << shown_list(args);
        } else if (!o.refusal.empty()) {
          EXPECT_NE(refusal->find("\"--" + std::string(o.name) + "\""), std::string::npos) << *refusal;
        }
      }
    };
    for (const auto& o : command.options) try_option(o, true);
    for (const auto& o : table::global_options()) try_option(o, false);
  }
}

TEST(ResticArguments, LogFormQuotesEachArgumentAndMasksAddressPasswords) {
  EXPECT_EQ(describe_restic_arguments({}), "[]");
  EXPECT_EQ(describe_restic_arguments({"snapshots", "--no-lock"}), R"(["snapshots", "--no-lock"])");
  const std::string shown = describe_restic_arguments({"-r", "rest:https://user:hunter2@host/repo", "say \"hi\""});
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("say \"hi\"")"), std::string::npos) << shown;
}
