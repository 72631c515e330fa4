#include "restic_executor/command.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "fenlatch_test/support.hpp"

using restic_executor::new_restic_command;
using restic_executor::ResticCommandParams;

TEST(NewResticCommand, ArgumentsAndEnvironmentTable) {
  fenlatch_test::TempDir base;
  const std::string cache = (base.path() / "fenWarden" / "fenlatch_re").string();
  struct Case {
    const char* name;
    ResticCommandParams params;
    std::vector<std::string> argv_tail;  // after the program
    std::map<std::string, std::string> env;
  } cases[] = {
      {"local repository, no keys",
       {"/opt/restic", "local:/v", "", "", "", "", base.path().native(), false},
       {"-r", "local:/v"},
       {{"RESTIC_PASSWORD", ""}, {"RESTIC_CACHE_DIR", cache}}},
      {"object store with keys and region, no lock",
       {"restic", "s3:https://h/b", "pw", "AKID", "SECRET", "eu-west-1", base.path().native(), true},
       {"-r", "s3:https://h/b", "--no-lock"},
       {{"RESTIC_PASSWORD", "pw"},
        {"RESTIC_CACHE_DIR", cache},
        {"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", "SECRET"},
        {"AWS_DEFAULT_REGION", "eu-west-1"}}},
      {"only a region",
       {"restic", "s3:https://h/b", "pw", "", "", "us-east-1", base.path().native(), false},
       {"-r", "s3:https://h/b"},
       {{"RESTIC_PASSWORD", "pw"}, {"RESTIC_CACHE_DIR", cache}, {"AWS_DEFAULT_REGION", "us-east-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cmd = new_restic_command(c.params);
    ASSERT_FALSE(cmd.argv.empty());
    EXPECT_EQ(cmd.argv.front(), c.params.executable);
    EXPECT_EQ(std::vector<std::string>(cmd.argv.begin() + 1, cmd.argv.end()), c.argv_tail);
    EXPECT_EQ(cmd.env_overrides, c.env);
    EXPECT_EQ(cmd.stdout_mode, fenlatch_core::process::Stdio::Inherit);
    EXPECT_EQ(cmd.stderr_mode, fenlatch_core::process::Stdio::Inherit);
    // Secrets never reach the command line.
    for (const auto& a : cmd.argv) {
      for (std::string_view secret : {c.params.password, c.params.secret_access_key}) {
        if (!secret.empty()) {
          EXPECT_EQ(a.find(secret), std::string::npos);
        }
      }
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(NewResticCommand, CallerAppendsAndReplaces) {
  fenlatch_test::TempDir base;
  auto cmd = new_restic_command({"restic", "local:/v", "pw", "", "", "", base.path().native(), false});
  cmd.argv.push_back("snapshots");
  cmd.env_overrides["RESTIC_PASSWORD"] = "other";
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"restic", "-r", "local:/v", "snapshots"}));
  EXPECT_EQ(cmd.env_overrides.at("RESTIC_PASSWORD"), "other");
}

TEST(DescribeEngineCommand, ShowsProgramArgumentsAndVariableNamesButNoSecret) {
  struct Case {
    const char* arg;
    const char* shown;
  } masks[] = {
      {"rest:https://user:hunter2@host:8000/repo", "rest:https://user:***@host:8000/repo"},
      {"s3:https://AKID:SECRET@s3.example.com/bkt", "s3:https://AKID:***@s3.example.com/bkt"},
      {"rest:http://tokenonly@host/", "rest:http://***@host/"},
      {"s3:https://s3.example.com/bkt", "s3:https://s3.example.com/bkt"},
      {"/srv/vault@2024", "/srv/vault@2024"},
      {"sftp:user@host:/srv/repo", "sftp:user@host:/srv/repo"},
      {"https://host/path?x=a@b", "https://host/path?x=a@b"},
  };
  for (const auto& m : masks) EXPECT_EQ(restic_executor::mask_address_credentials(m.arg), m.shown) << m.arg;

  fenlatch_test::TempDir base;
  auto cmd = new_restic_command({"/opt/restic", "rest:https://user:hunter2@host/r", "pa$$word", "AKID", "SECRET-KEY",
                                 "eu-west-1", base.path().native(), false});
  cmd.argv.push_back("init");
  cmd.argv.push_back("say \"hi\"");
  const std::string text = restic_executor::describe_engine_command(cmd);
  EXPECT_EQ(text,
            "\"/opt/restic\" \"-r\" \"rest:https://user:***@host/r\" \"init\" \"say \\\"hi\\\"\" (environment: "
            "AWS_ACCESS_KEY_ID AWS_DEFAULT_REGION AWS_SECRET_ACCESS_KEY RESTIC_CACHE_DIR RESTIC_PASSWORD)");
  for (const char* secret : {"pa$$word", "SECRET-KEY", "hunter2", "eu-west-1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}
