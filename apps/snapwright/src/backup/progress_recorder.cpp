#include "backup/progress_recorder.hpp"

#include <cstdio>
#include <limits>

#include "config/host_identity.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_parser/progress_publisher.hpp"

namespace snapwright::backup {

namespace {

using fenlatch_core::db::as_db_integer;

constexpr fenlatch_core::log::Target PROGRESS_LOG{"snapwright::backup"};

constexpr const char* SAVE_PROGRESS_SQL =
    "INSERT OR REPLACE INTO job_progress (id, percent_done, bytes_done, bytes_total, files_done, files_total, "
    "current_file, active_folder_index, folder_percent_done, speed_bps, eta_seconds, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

fenlatch_core::Status save_row(fenlatch_core::db::Connection& conn, const DaemonProgressEvent& e,
                               const std::string& updated_at) {
  auto stmt = conn.prepare_cached(SAVE_PROGRESS_SQL);
  if (!stmt) return stmt.error();
  fenlatch_core::db::Statement& s = *stmt;
  const fenlatch_core::Status binds[] = {
      s.bind_double(1, e.percent_done.value_or(0.0)),
      s.bind_int64(2, as_db_integer(e.bytes_done)),
      s.bind_int64(3, as_db_integer(e.bytes_total.value_or(0))),
      s.bind_int64(4, as_db_integer(e.files_done)),
      s.bind_int64(5, as_db_integer(e.files_total.value_or(0))),
      e.current_file ? s.bind_text(6, *e.current_file) : s.bind_null(6),
      s.bind_int64(7, e.active_folder_index.value_or(0)),
      s.bind_double(8, e.folder_percent_done.value_or(0.0)),
      e.upload_speed_bps ? s.bind_int64(9, *e.upload_speed_bps) : s.bind_null(9),
      e.eta_seconds ? s.bind_int64(10, *e.eta_seconds) : s.bind_null(10),
      s.bind_text(11, updated_at),
  };
  for (const auto& b : binds) {
    if (!b) return b;
  }
  return s.run();
}

using fenlatch_core::utils::print_line;

}  // namespace

ProgressState::ProgressState(Clock clock) : clock_(std::move(clock)) {
  last_cloud_copy = clock_() - std::chrono::seconds(10);
}

fenlatch_core::db::Connection* ProgressState::connection() {
  if (!conn_) {
    auto opened = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
    if (!opened) return nullptr;
    conn_.emplace(std::move(opened).value());
  }
  return &*conn_;
}

bool is_subject_token(std::string_view node_id) {
  if (node_id.empty()) return false;
  for (unsigned char c : node_id) {
    if (c == '.' || c == '*' || c == '>' || c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void scale_for_phase(DaemonProgressEvent& e, bool is_mirror_phase) {
  if (e.percent_done) e.percent_done = *e.percent_done / 2.0 + (is_mirror_phase ? 50.0 : 0.0);
  const std::string label = is_mirror_phase ? "[Local Mirror] " : "[Cloud S3] ";
  e.current_file = e.current_file ? label + *e.current_file : label + "Synchronizing...";
}

asio::awaitable<void> record_job_progress(DaemonProgressEvent event, const ProgressContext& ctx,
                                          bool is_mirror_phase) {
  if (ctx.mirror_active) scale_for_phase(event, is_mirror_phase);

  // The row, on the job's own connection, off the task threads.
  auto write_row = [&event, &ctx] {
    fenlatch_core::db::Connection* conn = ctx.state.connection();
    if (conn == nullptr) return;
    const std::string updated_at = config::format_epoch_utc_timestamp(config::now_unix_seconds());
    if (auto saved = save_row(*conn, event, updated_at); saved) {
      print_line(fmt::format("[Daemon DB] Successfully saved job_progress: percent={:.1f}% bytes={}",
                             event.percent_done.value_or(0.0), event.bytes_done));
    } else {
      print_line("[Daemon DB ERROR] Failed to save job_progress: " + saved.error().message);
    }
  };
  co_await fenlatch_core::runtime::run_blocking(write_row);

  co_await restic_parser::publish_progress_event(ctx.bus, event);

  if (!ctx.cloud) co_return;
  const auto now = ctx.state.now();
  if (std::chrono::duration_cast<std::chrono::seconds>(now - ctx.state.last_cloud_copy) < CLOUD_COPY_INTERVAL) {
    co_return;
  }
  ctx.state.last_cloud_copy = now;
  if (!ctx.shared_bus) co_return;
  std::optional<fenlatch_core::bus::Client> shared = co_await ctx.shared_bus->current();
  if (!shared) co_return;

  auto read_identity = [] { return config::resolve_host_identity(); };
  const config::HostIdentity identity = co_await fenlatch_core::runtime::run_blocking(read_identity);
  if (!is_subject_token(identity.node_id)) {
    if (!ctx.state.node_id_warned) {
      ctx.state.node_id_warned = true;
      PROGRESS_LOG.warn(
          "[Daemon] Node id '{}' cannot name a bus subject; progress is not copied to the cloud subject.",
          identity.node_id);
    }
    co_return;
  }
  DaemonProgressEvent copy = std::move(event);
  copy.run_id = ctx.cloud->run_id;
  copy.job_id = ctx.job_id;
  copy.node_id = identity.node_id;
  copy.event_kind = restic_parser::EVENT_KIND_ENGINE_REPORT;
  copy.timestamp = restic_parser::progress_event_timestamp(std::chrono::system_clock::now());
  const std::string bytes = restic_parser::encode_progress_event(copy);
  // A refused copy is dropped; the next goes out after the interval.
  (void)shared->publish(CLOUD_COPY_SUBJECT_PREFIX + identity.node_id, bytes);
}

asio::awaitable<void> report_engine_spawn_failure(std::string message, const ProgressContext& ctx,
                                                  RunCounters counters, bool is_mirror_phase) {
  DaemonProgressEvent e;
  e.run_id = "run-" + ctx.job_id;
  e.job_id = ctx.job_id;
  e.node_id = "local-node";
  e.event_kind = restic_parser::EVENT_KIND_ENGINE_REPORT;
  e.files_done = counters.files_done;
  e.bytes_done = counters.bytes_done;
  e.active_folder_index = counters.folder_index;
  e.folder_percent_done = counters.folder_percent_done;
  e.timestamp = restic_parser::progress_event_timestamp(std::chrono::system_clock::now());
  e.current_file = "Error: " + message;
  e.log_line = "[Error] Backup engine spawn failed: " + message;
  co_await record_job_progress(std::move(e), ctx, is_mirror_phase);
}

}  // namespace snapwright::backup
