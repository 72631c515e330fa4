// snapwright: the backup worker.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <algorithm>

#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "backup/job.hpp"
#include "nats_listener.hpp"
#include "remote_runner.hpp"
#include "service.hpp"
#include "trigger_consumer.hpp"
#include "utils/environment.hpp"
#include "fenlatch_core/task.hpp"

namespace {

constexpr fenlatch_core::log::Target LOG{"snapwright"};

snapwright::backup::BackupJobHooks job_hooks() {
  snapwright::backup::BackupJobHooks hooks;
  hooks.access_token = [] { return snapwright::auth::get_valid_access_token(); };
  hooks.bus_url = snapwright::LOCAL_BUS_URL;
  return hooks;
}

snapwright::ServiceOptions service_options() {
  snapwright::ServiceOptions options;
  options.scheduler.start_job = [](snapwright::ScheduledJob job) {
    std::optional<std::string> no_run;
    auto run = snapwright::backup::run_backup_job(job.job_id, std::move(job.source_paths), std::move(job.vault_path),
                                                  std::move(job.vault_password), no_run, job.slot,
                                                  std::move(job.claim), std::move(job.cancel), false, job_hooks());
    fenlatch_core::runtime::spawn_task(job.executor, "scheduled backup job", std::move(run));
  };
  options.tasks.push_back([](const asio::any_io_executor& executor, fenlatch_core::jobs::ActiveJobSlotHandle slot,
                             std::shared_ptr<const std::string> security_token) {
    auto ctx = std::make_shared<snapwright::control::ControlContext>();
    ctx->slot = std::move(slot);
    ctx->security_token = std::move(security_token);
    ctx->job_hooks = job_hooks();
    snapwright::ListenerExtension stream = [](const asio::any_io_executor& ex, fenlatch_core::bus::Client client,
                                              const snapwright::control::ControlContext& control) {
      auto remote = std::make_shared<snapwright::RemoteContext>();
      remote->slot = control.slot;
      remote->job_hooks = control.job_hooks;
      fenlatch_core::runtime::spawn_task(ex, "trigger consumer",
                                         snapwright::run_trigger_consumer(std::move(client), std::move(remote)));
    };
    fenlatch_core::runtime::spawn_task(executor, "bus listener",
                                       snapwright::run_nats_listener(ctx, snapwright::LOCAL_BUS_URL, stream));
  });
  options.tasks.push_back([](const asio::any_io_executor& executor, fenlatch_core::jobs::ActiveJobSlotHandle slot,
                             std::shared_ptr<const std::string> /*security_token*/) {
    auto remote = std::make_shared<snapwright::RemoteContext>();
    remote->slot = std::move(slot);
    remote->job_hooks = job_hooks();
    fenlatch_core::runtime::spawn_task(executor, "command queue poller",
                                       snapwright::poll_node_explorer_queries(std::move(remote)));
  });
  return options;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  // Arguments (such as "--service") are accepted and change nothing.
  // Everything up to the runtime runs while the process has one thread, so
  // changing the environment here is safe.
  const auto exe = fenlatch_core::process::current_exe_path();
  const auto program_dir = exe.has_parent_path() ? exe.parent_path() : std::filesystem::path();
  snapwright::utils::EnvironmentFileOutcome env;
  if (!program_dir.empty()) {
    struct stat st {};
    // Unknown owner: only root's files are trusted.
    const uid_t owner = ::stat(exe.c_str(), &st) == 0 ? st.st_uid : 0;
    env = snapwright::utils::load_environment_file(program_dir, owner);
  }
  snapwright::utils::ensure_home_directory();
  snapwright::utils::install_log_file(program_dir);
  for (const auto& warning : env.warnings) LOG.warn("[Backup Service] {}", warning);

  std::optional<fenlatch_core::runtime::Runtime> runtime;
  try {
    // The backup worker parses engine output and serves requests while a
    // job runs: one task thread per core.
    runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    LOG.error("[Backup Service Error] Failed to build the asynchronous runtime: {}", e.what());
    return 1;
  }
  asio::co_spawn(asio::make_strand(runtime->executor()), snapwright::run_backup_service(service_options()),
                 [&](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       LOG.error("[Backup Service Error] {}", e.what());
                     } catch (...) {
                     }
                   }
                   runtime->stop();
                 });
  runtime->run();
  // Tasks still running are abandoned with the process; children first, so
  // no engine keeps the repository locked. Blocking work in flight (a cloud
  // request can take a minute) is not waited for.
  fenlatch_core::process::kill_running_children();
  std::fflush(nullptr);
  std::_Exit(0);
}
