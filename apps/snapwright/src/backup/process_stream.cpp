#include "backup/process_stream.hpp"

#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process_async.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_executor/driver.hpp"
#include "restic_parser/progress_publisher.hpp"

namespace snapwright::backup {

namespace proc = fenlatch_core::process;
using fenlatch_core::Result;

namespace {
constexpr fenlatch_core::log::Target STREAM_LOG{"snapwright::backup"};

void write_stderr_line(const std::string& line) { fenlatch_core::utils::print_error_line(line); }
}  // namespace

restic_parser::DaemonProgressEvent engine_line_event(const std::string& job_id, std::string line) {
  restic_parser::DaemonProgressEvent ev;
  ev.run_id = "run-" + job_id;
  ev.job_id = job_id;
  ev.node_id = "local-node";
  ev.event_kind = restic_parser::EVENT_KIND_ENGINE_REPORT;
  ev.percent_done = 0.0;
  ev.timestamp = restic_parser::progress_event_timestamp(std::chrono::system_clock::now());
  ev.active_folder_index = 0;
  ev.folder_percent_done = 0.0;
  ev.log_line = std::move(line);
  return ev;
}

asio::awaitable<Result<proc::ExitStatus>> spawn_engine_process(restic_executor::EngineCommand command,
                                                               const std::optional<fenlatch_core::bus::Client>& bus,
                                                               std::string job_id) {
  const std::string description = restic_executor::describe_engine_command(command);
  write_stderr_line("[DEBUG spawn] Executing command: " + description);
  auto ex = co_await asio::this_coro::executor;
  // The driver pipes both streams and reads them into one bounded channel (a
  // full channel holds the child back rather than dropping a line); lines
  // that are not UTF-8 arrive with replacement characters and a pipe is never
  // closed early.
  auto started = restic_executor::spawn_restic(std::move(command), ex);
  if (!started) {
    write_stderr_line("[DEBUG spawn ERROR] Failed to spawn " + description + ": " + started.error().message);
    co_return started.error();
  }
  restic_executor::ResticProcess process = std::move(started).value();
  while (true) {
    std::optional<proc::OutputLine> line = co_await process.output.receive();
    if (!line) break;
    STREAM_LOG.info("[Restic Pre-check Log] {}", line->text);
    const restic_parser::DaemonProgressEvent event = engine_line_event(job_id, std::move(line->text));
    co_await restic_parser::publish_progress_event(bus, event);
  }
  Result<proc::ExitStatus> status = co_await proc::async_wait(process.child);
  co_return status;
}

}  // namespace snapwright::backup
