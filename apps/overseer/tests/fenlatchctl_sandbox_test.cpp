// The operator's client as the README's demo runs it, against a suite the
// watchdog runs in the sandbox: the real backup worker with restic (or a
// restic stand-in that works slowly), the real database writer, kit agents
// for the rest. "fenlatchctl backup" must call a backup done only when the
// job ended completed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/sample_tree.hpp"
#include "fenlatch_test/support.hpp"
#include "bus_server.hpp"
#include "suite_sandbox.hpp"
#include "supervisor.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using fenlatch_test::pids_of;
using fenlatch_test::RecordedMessage;

namespace {

constexpr const char* VAULT_PASSWORD = "ctl vault pw";

class Fenlatchctl : public overseer_test::SuiteSandbox {
 protected:
  // The watchdog with the real worker and database writer beside it; the
  // other agents are kit agents. Returns once the worker is heard.
  fenlatch_test::ProgramRun* start_suite(std::map<std::string, std::string> env = {}) {
    fenlatch_test::install_program(fenlatch_test::program_path("overseer"), dir_ / "overseer");
    for (const auto& a : overseer::AGENTS) {
      const std::string name(a.program);
      const bool real = name == "ledgerkeep" || name == "snapwright";
      fenlatch_test::install_program(fenlatch_test::program_path(real ? name : "kit_agent"), dir_ / name);
    }
    fenlatch_test::BusRecorder beats(overseer::BUS_URL, overseer_test::TOKEN, "heartbeat.backup_service");
    auto* run = start_program(dir_ / "overseer", env);
    EXPECT_TRUE(beats.wait_connected()) << run->output();
    EXPECT_TRUE(beats.wait_for([](const RecordedMessage&) { return true; }, 60s)) << run->output();
    return run;
  }

  // "fenlatchctl backup" of `source` into the test's vault, as the demo runs it.
  std::unique_ptr<fenlatch_test::ProgramRun> backup(const fs::path& source) {
    proc::SpawnOptions o;
    o.argv = {fenlatch_test::program_path("fenlatchctl").string(), "backup", "--vault", vault_.string(),
              "--timeout", "120", source.string()};
    o.env_overrides = {{"NATS_AUTH_TOKEN", overseer_test::TOKEN}, {"FENLATCHCTL_VAULT_PASSWORD", VAULT_PASSWORD}};
    o.env_remove = {"NATS_URL"};
    auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
    EXPECT_TRUE(run->ok()) << run->error();
    return run;
  }

  fenlatch_test::TempDir dir_;
  fenlatch_test::TempDir work_;
  fs::path vault_ = work_ / "vault";
};

}  // namespace

TEST_F(Fenlatchctl, ABackupThatCompletedIsReportedFinished) {
  auto* suite = start_suite();
  const fs::path source = work_ / "source";
  fenlatch_test::make_sample_tree(source);
  auto ctl = backup(source);
  auto st = ctl->wait_exit(150s);
  ASSERT_TRUE(st.has_value()) << ctl->output() << suite->output();
  EXPECT_TRUE(st->success()) << st->describe() << "\n" << ctl->output();
  EXPECT_NE(ctl->output().find("[backup] finished after "), std::string::npos) << ctl->output();
  fenlatch_test::ResticRepo repo(vault_.string(), VAULT_PASSWORD, work_ / "cache");
  EXPECT_EQ(repo.snapshot_ids().size(), 1u);
  stop_and_expect_clean(*suite);
}

TEST_F(Fenlatchctl, AJobWhoseWorkerDiedIsNotReportedFinished) {
  // restic itself, except that a backup reports some progress and then
  // works on for a long time.
  const fs::path fake = work_ / "fake" / "restic";
  fs::create_directories(fake.parent_path());
  fenlatch_test::write_file(
      fake, "#!/bin/sh\ncase \" $* \" in *\" backup \"*)\n"
            "  printf '%s\\n' '{\"message_type\":\"status\",\"percent_done\":0.25,\"total_files\":8,"
            "\"files_done\":2,\"total_bytes\":8000,\"bytes_done\":2000}'\n"
            "  exec sleep 300;;\nesac\nexec " +
                proc::find_in_path("restic").value().string() + " \"$@\"\n");
  ::chmod(fake.c_str(), 0755);
  auto* suite = start_suite({{"RESTIC_BIN", fake.string()}});
  const fs::path source = work_ / "source";
  fenlatch_test::make_sample_tree(source);
  auto ctl = backup(source);
  // The job is under way: the worker runs its engine.
  const auto worker = pids_of(dir_ / "snapwright");
  ASSERT_EQ(worker.size(), 1u);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return ctl->output().find("[backup] ") != std::string::npos; }, 30s))
      << ctl->output();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return !pids_of(proc::find_in_path("sleep").value()).empty(); }, 30s))
      << suite->output();
  ::kill(*worker.begin(), SIGKILL);
  // The watchdog starts a new worker, which is idle: the job died with the
  // old one and is not done.
  auto st = ctl->wait_exit(60s);
  ASSERT_TRUE(st.has_value()) << ctl->output();
  EXPECT_TRUE(st->exited && st->code == 1) << st->describe() << "\n" << ctl->output();
  EXPECT_EQ(ctl->output().find("finished"), std::string::npos) << ctl->output();
  EXPECT_NE(ctl->output().find("fenlatchctl: the backup worker was started again during the job"), std::string::npos)
      << ctl->output();
  stop_and_expect_clean(*suite);
}
