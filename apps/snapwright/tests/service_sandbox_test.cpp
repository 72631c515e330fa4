// Stopping the worker while a backup runs: the engine must not outlive it,
// whether the worker stops itself on a signal or is killed with its group.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process_async.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_test/fake_restic.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_executor/command.hpp"
#include "restic_executor/driver.hpp"
#include "service.hpp"

namespace db = fenlatch_core::db;
namespace jobs = fenlatch_core::jobs;
namespace runtime = fenlatch_core::runtime;
using namespace std::chrono_literals;

namespace {

// A restic that runs until it is stopped; each run leaves its pid behind.
// The pid is written by the shell just before it replaces itself with
// `sleep`: see has_become_sleep.
std::filesystem::path write_long_restic(const fenlatch_test::TempDir& dir) {
  fenlatch_test::FakeResticSpec spec;
  spec.shell = "echo $$ > " + (dir / "pid").string() + "; exec sleep 300";
  return fenlatch_test::write_fake_restic(dir.path(), spec);
}

restic_executor::EngineCommand backup_command(const std::filesystem::path& restic, const std::string& repo) {
  const std::string executable = restic.string();
  restic_executor::ResticCommandParams p;
  p.executable = executable;
  p.repository = repo;
  p.password = "pw";
  auto cmd = restic_executor::new_restic_command(p);
  cmd.argv.push_back("backup");
  return cmd;
}

// The pid once its whole line is in the file: the shell creates the file
// before it writes into it, and a number read before its line ends may be a
// part of the pid.
std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  const std::string text = fenlatch_test::read_file(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  std::istringstream in(text);
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

std::optional<fenlatch_test::ProcessEntry> process_of(pid_t pid) {
  for (auto& entry : fenlatch_test::process_table()) {
    if (entry.pid == pid) return entry;
  }
  return std::nullopt;
}

// The shell catches SIGINT while it runs a script and acts on it only
// between commands, so an interrupt that lands between its writing the pid
// and its exec is swallowed and the sleep runs on. Only once the process is
// `sleep` does an interrupt end it.
bool has_become_sleep(pid_t pid) {
  const auto p = process_of(pid);
  return p && p->name == "sleep";
}

// Gone, or a zombie waiting for its reaper: either way no longer running.
bool process_ended(pid_t pid) {
  const auto p = process_of(pid);
  return !p || p->state == 'Z';
}

// What a backup job does with the engine and its cancel, standing in for the
// job until it is part of the worker: restic runs until it ends or the
// cancel fires, then is interrupted and waited for, and the slot is freed.
asio::awaitable<void> engine_job(snapwright::ScheduledJob job, restic_executor::EngineCommand command,
                                 std::shared_ptr<std::atomic<bool>> cancelled) {
  using namespace asio::experimental::awaitable_operators;
  jobs::BackupLockGuard guard(job.claim, job.slot, job.executor);
  auto started = restic_executor::spawn_restic(std::move(command), job.executor);
  if (!started) co_return;
  auto& child = started->child;
  auto ended = co_await (fenlatch_core::process::async_wait(child) || job.cancel.wait());
  if (ended.index() == 1) {
    cancelled->store(true);
    child.signal(SIGINT);
    (void)co_await fenlatch_core::process::async_wait(child);
  }
}

}  // namespace

TEST(ServiceStop, SigtermDuringARunningJobEndsResticAndTheJobBeforeTheWorkerReturns) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir engine_dir;
  fenlatch_test::TempDir vault;
  const auto restic = write_long_restic(engine_dir);
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    nlohmann::json ui = {{"schedule", "hourly"},
                         {"scheduleHourlyInterval", 0},
                         {"vaultPath", vault.path().string()},
                         {"vaultPassword", "pw"},
                         {"wakeEvaluationDelaySec", 0}};
    ASSERT_TRUE(db::set_config_val(*conn, "ui_settings", ui.dump()).ok());
    ASSERT_TRUE(db::set_config_val(*conn, "last_scheduled_run", "1").ok());
    ASSERT_TRUE(conn->exec("INSERT INTO backup_locations (path, created_at) VALUES ('/tmp', 1)").ok());
  }

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  snapwright::ServiceOptions options;
  options.scheduler.tick = 20ms;
  options.scheduler.start_job = [&, cancelled](snapwright::ScheduledJob job) {
    auto executor = job.executor;
    runtime::spawn_task(executor, "job", engine_job(std::move(job), backup_command(restic, vault.path().string()),
                                                    cancelled));
  };
  fenlatch_test::LogCapture logs;
  runtime::Runtime rt(2);
  std::atomic<bool> returned = false;
  asio::co_spawn(asio::make_strand(rt.executor()), snapwright::run_backup_service(std::move(options)),
                 [&](std::exception_ptr) {
                   returned = true;
                   rt.stop();
                 });
  std::thread runner([&] { rt.run(); });

  ASSERT_TRUE(fenlatch_test::wait_until([&] { return read_pid(engine_dir / "pid").has_value(); }, 20s));
  const pid_t restic_pid = *read_pid(engine_dir / "pid");
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return has_become_sleep(restic_pid); }, 20s));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return returned.load(); }, 20s));
  // By the time the worker's body returns, the job has been told to stop and
  // its engine is gone.
  EXPECT_TRUE(cancelled->load());
  EXPECT_TRUE(process_ended(restic_pid));
  // The job ended on its own cancel, not by the stop's last resort.
  EXPECT_FALSE(logs.has(spdlog::level::warn, "did not end within"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "[Backup Service] SIGTERM received. Initiating fast daemon shutdown..."));
  EXPECT_TRUE(logs.has(spdlog::level::info, "[Backup Scheduler] Triggering scheduled backup job 'scheduled-hourly'"));
  rt.stop();
  runner.join();
}

TEST(ServiceStop, KillingTheWorkersProcessGroupLeavesNoResticRunning) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir engine_dir;
  const auto restic = write_long_restic(engine_dir);
  const auto command = backup_command(restic, (engine_dir / "repo").string());
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    // The worker as the watchdog starts it: leader of a group of its own.
    ::setpgid(0, 0);
    auto child = fenlatch_core::process::spawn(command);
    if (!child) {
      std::fprintf(stderr, "spawn failed: %s\n", child.error().message.c_str());
      ::_exit(3);
    }
    for (;;) ::pause();
  }
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return read_pid(engine_dir / "pid").has_value(); }, 20s));
  const pid_t restic_pid = *read_pid(engine_dir / "pid");
  ASSERT_EQ(::getpgid(restic_pid), worker) << "restic runs in the worker's group";
  ASSERT_EQ(::kill(-worker, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return process_ended(restic_pid); }, 10s));
}

TEST(ServiceStart, AProgressRowLeftByAWorkerThatDiedIsClearedBeforeAnyJobCanRun) {
  FENLATCH_REQUIRE_SANDBOX();
  auto count_progress_rows = [] {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    EXPECT_TRUE(conn.ok());
    auto stmt = conn->prepare("SELECT COUNT(*) FROM job_progress");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(*stmt->step());
    return stmt->column_int64(0);
  };
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    // The row of a backup whose worker was killed half-way.
    ASSERT_TRUE(conn->exec("INSERT INTO job_progress (id, percent_done, bytes_done, bytes_total, files_done, "
                           "files_total, current_file, active_folder_index, folder_percent_done, updated_at) "
                           "VALUES (1, 42.0, 4200, 10000, 3, 7, '/Users/a/big.bin', 0, 42.0, '2026-01-01')")
                    .ok());
  }
  ASSERT_EQ(count_progress_rows(), 1);
  std::atomic<std::int64_t> rows_when_tasks_start = -1;
  snapwright::ServiceOptions options;
  options.tasks.push_back([&](const asio::any_io_executor&, jobs::ActiveJobSlotHandle, auto) {
    rows_when_tasks_start = count_progress_rows();
  });
  runtime::Runtime rt(2);
  std::atomic<bool> returned = false;
  asio::co_spawn(asio::make_strand(rt.executor()), snapwright::run_backup_service(std::move(options)),
                 [&](std::exception_ptr) {
                   returned = true;
                   rt.stop();
                 });
  std::thread runner([&] { rt.run(); });
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return rows_when_tasks_start.load() >= 0; }, 20s));
  EXPECT_EQ(rows_when_tasks_start.load(), 0) << "the dead job's row is gone before the listeners start";
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return returned.load(); }, 20s));
  rt.stop();
  runner.join();
}
