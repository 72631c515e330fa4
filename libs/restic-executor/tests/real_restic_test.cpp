// The driver against the real restic 0.14 and a repository in a temporary
// folder: init, a JSON backup read through the progress tracker, snapshots,
// stats, unlock, forget with prune; and the message of a missing repository.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_parser/progress_tracker.hpp"
#include "run_helpers.hpp"

namespace fs = std::filesystem;
using fenlatch_test::TempDir;
using restic_executor::evaluate_restic_exit_status;
using restic_executor::new_restic_command;

namespace {

class RealRestic : public ::testing::Test {
 protected:
  void SetUp() override {
    fenlatch_test::ScopedEnv no_override("RESTIC_BIN", nullptr);
    auto found = fenlatch_core::utils::resolve_restic_executable();
    ASSERT_TRUE(found.has_value()) << "restic is not installed (scripts/setup installs it)";
    engine_ = found->string();
    repo_ = fenlatch_core::restic::uri::FormattedResticUri::parse((work_ / "repo").string());
  }

  restic_executor::EngineCommand command(std::initializer_list<std::string> args) {
    auto cmd = new_restic_command({engine_, repo_, "correct horse", "", "", "", (work_ / "cache").native(), false});
    cmd.argv.insert(cmd.argv.end(), args);
    return cmd;
  }

  ResticRun ok(std::initializer_list<std::string> args) {
    auto run = run_restic(command(args));
    EXPECT_EQ(evaluate_restic_exit_status(run.status, run.err_text()), std::nullopt) << run.err_text();
    return run;
  }

  TempDir work_;
  std::string engine_;
  std::string repo_;
};

}  // namespace

TEST_F(RealRestic, InitBackupSnapshotsStatsUnlockForget) {
  ASSERT_EQ(repo_.rfind("local:", 0), 0u);
  ok({"init"});

  const fs::path src = work_ / "src";
  fs::create_directories(src / "sub");
  for (int i = 0; i < 20; ++i) fenlatch_test::write_file(src / "sub" / ("f" + std::to_string(i)), std::string(1000 + i, 'x'));
  fenlatch_test::write_file(src / "odd \xff name", "odd");

  restic_parser::ProgressTracker tracker("job-real", 1);
  std::optional<restic_parser::DaemonProgressEvent> last;
  auto backup = ok({"backup", "--json", "--host", "test-host", "--tag", "job-real", src.string()});
  for (const auto& line : backup.out) {
    if (auto ev = tracker.process_stdout_line(line, src.string())) last = ev;
  }
  ASSERT_TRUE(last.has_value()) << "no progress event from " << backup.out.size() << " lines";
  ASSERT_TRUE(last->current_file.has_value());
  EXPECT_NE(last->current_file->find("created for " + src.string() + " successfully."), std::string::npos);
  EXPECT_EQ(tracker.completed_files, 21u);
  EXPECT_EQ(tracker.completed_bytes, 20u * 1000 + 190 + 3);
  EXPECT_DOUBLE_EQ(*last->percent_done, 100.0);

  auto snapshots = ok({"snapshots", "--json"});
  ASSERT_EQ(snapshots.out.size(), 1u);
  const auto list = nlohmann::json::parse(snapshots.out[0]);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hostname"], "test-host");
  EXPECT_EQ(list[0]["tags"][0], "job-real");

  auto stats = ok({"stats", "latest", "--json"});
  ASSERT_FALSE(stats.out.empty());
  EXPECT_EQ(nlohmann::json::parse(stats.out[0])["total_size"], 20u * 1000 + 190 + 3);

  ok({"unlock"});
  ok({"forget", "--keep-last", "10", "--keep-daily", "7", "--keep-weekly", "4", "--prune"});
}

TEST_F(RealRestic, AMissingRepositoryFailsWithCodeOneAndItsText) {
  auto missing = run_restic(command({"snapshots", "--json"}));
  auto message = evaluate_restic_exit_status(missing.status, missing.err_text());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->rfind("Restic fatal error (Code 1): ", 0), 0u) << *message;
  EXPECT_NE(message->find("Fatal: unable to open config file"), std::string::npos) << *message;
}
