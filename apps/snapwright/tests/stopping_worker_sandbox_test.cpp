// Once the worker is told to stop, nothing may take the job slot: a job
// started in the exit window would be killed with the process and leave a
// stale repository lock and a run left "running". The worker's command
// handler and its remote start, on the real Backup database and the cloud
// test server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "control_handler_fixture.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "remote_runner.hpp"

namespace fs = std::filesystem;
namespace jobs = fenlatch_core::jobs;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct StoppingWorker : snapwright_test::ControlHandlerFixture {
  fenlatch_test::TempDir work;
  fs::path source;

  void SetUp() override {
    snapwright_test::ControlHandlerFixture::SetUp();
    source = work / "source";
    fenlatch_test::write_file(source / "a.txt", "alpha\n");
  }

  bool stopping() {
    auto read = [this]() -> asio::awaitable<bool> {
      auto locked = co_await ctx.slot->lock();
      co_return locked.stopping();
    };
    return fenlatch_test::run_async(read());
  }
};

}  // namespace

// The "shutdown" command marks the worker as stopping before it answers: a
// "start_backup" in the 100 ms before the exit is refused and the slot stays
// free.
TEST_F(StoppingWorker, AfterTheShutdownCommandNoBackupStarts) {
  int exits = 0;
  ctx.shutdown = [&exits] { ++exits; };
  EXPECT_EQ(call("shutdown"), (json{{"success", true}, {"message", "Daemon shutdown initiated"}}));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(stopping());
  EXPECT_EQ(call("start_backup", {{"paths", {source.string()}},
                                  {"raw_vault_target_path", (work / "vault").string()},
                                  {"secure_vault_password", "pw"}}),
            (json{{"success", false}, {"error", "Backup refused: the daemon is shutting down"}}));
  EXPECT_EQ(slot_holder(), std::nullopt);
  EXPECT_FALSE(fs::exists(work / "vault"));
}

// A remote start that finds the worker stopping claims nothing and starts
// nothing; its run is recorded as failed at once instead of "running".
TEST_F(StoppingWorker, ARemoteStartWhileStoppingIsRecordedAsFailedAndNeverRuns) {
  fenlatch_test::CloudServer cloud;
  cloud.set_table("backup_job_runs", json::array());
  fenlatch_test::set_backup_config("node_id", "node-a");
  fenlatch_test::set_backup_config("supabase_url", cloud.base_url());
  fenlatch_test::set_backup_config("supabase_anon_key", "anon");
  fenlatch_test::set_backup_config("session_token", "session-tok");
  fenlatch_test::set_backup_config("ui_settings",
                                   json{{"vaultPath", (work / "vault").string()}, {"vaultPassword", "pw"}}.dump());

  auto remote = std::make_shared<snapwright::RemoteContext>();
  remote->slot = ctx.slot;
  auto started = std::make_shared<std::atomic<int>>(0);
  remote->run_job = [started](snapwright::StartedJob) -> asio::awaitable<void> {
    ++*started;
    co_return;
  };
  auto mark_stopping = [this]() -> asio::awaitable<void> {
    auto locked = co_await ctx.slot->lock();
    locked->shutdown_flag->store(true);
  };
  fenlatch_test::run_async(mark_stopping());

  fenlatch_test::LogCapture logs;
  auto start = [&]() -> asio::awaitable<void> {
    snapwright::RemoteStart request;
    request.job_id = "nightly";
    request.source_paths = {source.string()};
    request.run_id = "run-late";
    request.tenant_id = "tenant-1";
    co_await snapwright::start_remote_backup(std::move(request), remote);
  };
  ASSERT_TRUE(fenlatch_test::run_on_runtime(start, 60s).has_value());

  EXPECT_EQ(started->load(), 0);
  EXPECT_EQ(slot_holder(), std::nullopt);
  auto recent = [this]() -> asio::awaitable<std::size_t> {
    auto locked = co_await ctx.slot->lock();
    co_return locked->recent_run_ids.size();
  };
  EXPECT_EQ(fenlatch_test::run_async(recent()), 0u);
  const json runs = cloud.table("backup_job_runs");
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["id"], "run-late");
  EXPECT_EQ(runs[0]["job_id"], "nightly");
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["error_message"], "Cancelled (Daemon shutting down)");
  EXPECT_TRUE(runs[0].contains("finished_at"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "StartBackup refused: the daemon is shutting down (run_id run-late)"))
      << logs.text();
}
