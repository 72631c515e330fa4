// Which argument lists "execute_restic" runs and which it refuses because
// they would make restic start another program, replace itself or write
// files at a caller's path.

#include "control/restic_arguments.hpp"

#include <gtest/gtest.h>

using snapwright::control::describe_restic_arguments;
using snapwright::control::refuse_restic_arguments;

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
      {"password command as an option", {"--password-command", "sh -c id", "snapshots"}, true},
      {"password command with its value glued", {"--password-command=sh -c id", "snapshots"}, true},
      {"password command where the classifier sees a value", {"--tag", "--password-command", "sh", "snapshots"}, true},
      {"password command after a short value option", {"-l", "--PASSWORD-COMMAND=x", "ls"}, true},
      {"sftp command setting", {"-o", "sftp.command=ssh evil", "snapshots"}, true},
      {"sftp setting glued to -o", {"-osftp.command=sh", "snapshots"}, true},
      {"sftp setting behind a cluster of short options", {"-vosftp.args=-v", "snapshots"}, true},
      {"any sftp setting", {"--option", "sftp.connections=2", "snapshots"}, true},
      {"rclone program", {"--option=rclone.program=/bin/sh", "snapshots"}, true},
      {"any rclone setting", {"-o", "rclone.timeout=1m", "snapshots"}, true},
      {"a setting naming a command of another backend", {"-o", "s3.command=x", "snapshots"}, true},
      {"a setting giving arguments", {"-o=foo.extra-args=x", "snapshots"}, true},
      {"self update", {"self-update", "--output", "/usr/local/bin/restic"}, true},
      {"generate writes files", {"generate", "--man", "/etc"}, true},
      {"generate where the classifier sees a value", {"-r", "x", "generate"}, true},
      {"repository on rclone", {"-r", "rclone:remote:path", "snapshots"}, true},
      {"repository on sftp glued", {"--repo=sftp:host:/srv/repo", "snapshots"}, true},
      {"repository from a file", {"--repository-file", "/tmp/repo", "snapshots"}, true},
      {"repository from a file, glued", {"--repository-file=/tmp/repo", "snapshots"}, true},
      {"restore into a folder the caller picks", {"restore", "latest", "--target", "/Users/a/Restored"}, false},
      {"a cache folder the caller picks", {"--cache-dir", "/Volumes/X/cache", "snapshots"}, false},
      {"cache folder glued", {"--cache-dir=/Volumes/X/cache", "stats"}, false},
      {"a password file", {"--password-file", "/Users/a/pw", "snapshots"}, false},
      {"copy with a source password command", {"copy", "--from-repo", "/srv/a", "--from-password-command", "id"}, true},
      {"init with a source password command glued", {"init", "--from-repo=/srv/a", "--from-password-command=id"}, true},
      {"source repository from a file", {"copy", "--from-repository-file", "/tmp/addr"}, true},
      {"source repository from a file, glued, upper case", {"copy", "--FROM-Repository-File=/tmp/addr"}, true},
      {"a password command under any prefix", {"--new-password-command=id", "key", "add"}, true},
      {"a name that only contains the words", {"--password-command-help", "snapshots"}, false},
  };
  for (const auto& c : cases) {
    const auto refusal = refuse_restic_arguments(c.args);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name << ": " << refusal.value_or("(allowed)");
    if (refusal) {
      EXPECT_EQ(refusal->rfind("Cannot execute restic: ", 0), 0u) << c.name;
    }
  }
}

TEST(ResticArguments, RefusalsNeverRepeatTheValueThatCameWithTheOption) {
  const std::vector<std::vector<std::string>> lists = {
      {"--password-command=echo s3cret", "snapshots"},
      {"-o", "sftp.command=ssh -i s3cret host"},
      {"-r", "rclone::sftp,pass=s3cret:path", "snapshots"},
      {"copy", "--from-password-command=echo s3cret"},
      {"copy", "--from-repository-file=/s3cret"},
  };
  for (const auto& args : lists) {
    const auto refusal = refuse_restic_arguments(args);
    ASSERT_TRUE(refusal.has_value()) << args.front();
    EXPECT_EQ(refusal->find("s3cret"), std::string::npos) << *refusal;
  }
}

TEST(ResticArguments, LogFormQuotesEachArgumentAndMasksAddressPasswords) {
  EXPECT_EQ(describe_restic_arguments({}), "[]");
  EXPECT_EQ(describe_restic_arguments({"snapshots", "--no-lock"}), R"(["snapshots", "--no-lock"])");
  const std::string shown = describe_restic_arguments({"-r", "rest:https://user:hunter2@host/repo", "say \"hi\""});
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("say \"hi\"")"), std::string::npos) << shown;
}
