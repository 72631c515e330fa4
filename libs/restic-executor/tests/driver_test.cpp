#include "restic_executor/driver.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "fenlatch_test/fake_restic.hpp"
#include "fenlatch_test/support.hpp"
#include "run_helpers.hpp"

namespace proc = fenlatch_core::process;
using fenlatch_test::FakeResticSpec;
using fenlatch_test::lines;
using fenlatch_test::TempDir;
using restic_executor::evaluate_restic_exit_status;
using restic_executor::new_restic_command;

namespace {
proc::ExitStatus exited(int code) { return proc::ExitStatus{true, code, 0}; }
proc::ExitStatus killed(int sig) { return proc::ExitStatus{false, 0, sig}; }
}  // namespace

TEST(EvaluateResticExitStatus, MessageTable) {
  struct Case {
    proc::ExitStatus status;
    std::string stderr_text;
    std::optional<std::string> message;
  } cases[] = {
      {exited(0), "noise", std::nullopt},
      {exited(1), "", "Restic engine returned fatal error (Code 1) \xE2\x80\x94 check repository password or access keys."},
      {exited(1), "  Fatal: wrong password\n", "Restic fatal error (Code 1): Fatal: wrong password"},
      {exited(2), "", "Restic completed with warnings / partial backup (Code 2)."},
      {exited(2), "x", "Restic completed with warnings (Code 2): x"},
      {exited(3), " \n ", "Restic source path missing or unreadable (Code 3)."},
      {exited(3), "no such file", "Restic source error (Code 3): no such file"},
      {exited(130), "interrupted", "Restic process cancelled by user signal (SIGINT/SIGTERM)."},
      {exited(143), "", "Restic process cancelled by user signal (SIGINT/SIGTERM)."},
      {exited(12), "x", "Restic process exited with code 12: x"},
      {exited(10), "", "Restic process exited with failure code 10"},
      {killed(SIGKILL), "", "Restic process exited with failure code -1"},
      {killed(SIGTERM), "bye", "Restic process exited with code -1: bye"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_restic_exit_status(c.status, c.stderr_text), c.message)
        << c.status.describe() << " / " << c.stderr_text;
  }
}

// What only a scripted engine can show: exit codes of later restic versions,
// an "exit_error" line, a lock conflict, death by a signal. Each run goes
// through the real driver and the real exit.
TEST(SpawnRestic, ScriptedEndsGiveTheirMessages) {
  struct Case {
    const char* name;
    FakeResticSpec spec;
    std::string message_contains;
  } cases[] = {
      {"lock conflict", {"", fenlatch_test::RESTIC_LOCK_CONFLICT, 1}, "Restic fatal error (Code 1): unable to create lock in backend: repository is already locked by PID 4242"},
      {"missing source", {"", "Fatal: all target directories/files do not exist\n", 3}, "Restic source error (Code 3): Fatal: all target directories/files do not exist"},
      {"repository missing (later restic)",
       {lines({R"({"message_type":"exit_error","code":10,"message":"Fatal: repository does not exist"})"}), "", 10},
       "Restic process exited with failure code 10"},
      {"locked (later restic)", {"", "Fatal: repository is already locked\n", 11}, "Restic process exited with code 11: Fatal: repository is already locked"},
      {"wrong password (later restic)", {"", "Fatal: wrong password or no key found\n", 12}, "Restic process exited with code 12: Fatal: wrong password or no key found"},
      {"killed", {"", "", 0, SIGKILL}, "Restic process exited with failure code -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto program = fenlatch_test::write_fake_restic(dir.path(), c.spec);
    auto run = run_restic(new_restic_command({program.native(), "local:/v", "pw", "", "", "", dir.path().native(), false}));
    auto message = evaluate_restic_exit_status(run.status, run.err_text());
    ASSERT_TRUE(message.has_value());
    EXPECT_NE(message->find(c.message_contains), std::string::npos) << *message;
  }
}

TEST(SpawnRestic, SecretsReachTheChildOnlyThroughItsEnvironment) {
  TempDir dir;
  const auto program = fenlatch_test::write_fake_restic(dir.path(), {lines({"ok"}), "", 0});
  ::unsetenv("RESTIC_PASSWORD");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  fenlatch_test::ScopedEnv inherited("FENLATCH_TEST_INHERITED", "kept");
  auto cmd = new_restic_command(
      {program.native(), "s3:https://h/b", "s3cret-pw", "AKID", "s3cret-key", "", dir.path().native(), true});
  cmd.argv.push_back("snapshots");
  auto run = run_restic(std::move(cmd));
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.out, std::vector<std::string>{"ok"});
  EXPECT_EQ(fenlatch_test::read_file(dir / "args"), "-r\ns3:https://h/b\n--no-lock\nsnapshots\n");
  const std::string env = fenlatch_test::read_file(dir / "env");
  for (const char* entry : {"RESTIC_PASSWORD=s3cret-pw\n", "AWS_ACCESS_KEY_ID=AKID\n",
                            "AWS_SECRET_ACCESS_KEY=s3cret-key\n", "FENLATCH_TEST_INHERITED=kept\n"}) {
    EXPECT_NE(env.find(entry), std::string::npos) << entry;
  }
  EXPECT_EQ(env.find("AWS_DEFAULT_REGION="), std::string::npos);
  EXPECT_NE(env.find("RESTIC_CACHE_DIR=" + (dir.path() / "fenWarden/fenlatch_re").string() + "\n"), std::string::npos);
  // The agent's own environment never holds them.
  EXPECT_EQ(std::getenv("RESTIC_PASSWORD"), nullptr);
  EXPECT_EQ(std::getenv("AWS_SECRET_ACCESS_KEY"), nullptr);
}

TEST(SpawnRestic, OutputLinesOfBothStreamsAreTaggedAndDecoded) {
  TempDir dir;
  FakeResticSpec spec;
  spec.stdout_bytes = "{\"message_type\":\"status\"}\r\n\r\nodd \xff name\nlast";
  spec.stderr_bytes = "warn \xc3\n{\"message_type\":\"error\",\"error\":{}}\n";
  spec.exit_code = 3;
  const auto program = fenlatch_test::write_fake_restic(dir.path(), spec);
  auto run = run_restic(new_restic_command({program.native(), "local:/v", "pw", "", "", "", dir.path().native(), false}));
  EXPECT_EQ(run.out, (std::vector<std::string>{R"({"message_type":"status"})", "", "odd \xEF\xBF\xBD name", "last"}));
  EXPECT_EQ(run.err, (std::vector<std::string>{"warn \xEF\xBF\xBD", R"({"message_type":"error","error":{}})"}));
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 3);
}

TEST(SpawnRestic, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  auto cmd = new_restic_command({(dir / "no-such-restic").native(), "local:/v", "pw", "", "", "", dir.path().native(), false});
  auto result = fenlatch_test::run_async([&]() -> asio::awaitable<bool> {
    auto spawned = restic_executor::spawn_restic(cmd, co_await asio::this_coro::executor);
    co_return spawned.ok();
  }());
  EXPECT_FALSE(result);
}
