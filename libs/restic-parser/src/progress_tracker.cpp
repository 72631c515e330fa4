#include "restic_parser/progress_tracker.hpp"

#include <variant>

#include "restic_parser/restic_message.hpp"

namespace restic_parser {

namespace {
constexpr std::string_view LOCAL_NODE_ID = "local-node";
}

std::string progress_event_timestamp(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::to_string(secs < 0 ? 0 : secs) + "s";
}

std::optional<DaemonProgressEvent> ProgressTracker::process_stdout_line(std::string_view line,
                                                                         std::string_view path) {
  auto parsed = deserialize_restic_message(line);
  if (!parsed) return std::nullopt;

  DaemonProgressEvent ev;
  ev.run_id = "run-" + job_id;
  ev.job_id = job_id;
  ev.node_id = LOCAL_NODE_ID;
  ev.event_kind = EVENT_KIND_ENGINE_REPORT;

  if (const auto* st = std::get_if<ResticMessage::Status>(&parsed->value)) {
    folder_percent_done = st->percent_done ? *st->percent_done * 100.0 : 0.0;
    const std::uint64_t elapsed = st->seconds_elapsed.value_or(1);
    if (elapsed != 0) {
      ev.upload_speed_bps = static_cast<std::int64_t>(st->bytes_done.value_or(0) / elapsed * 8);
    }
    if (st->current_files && !st->current_files->empty()) ev.current_file = st->current_files->back();
    folder_files_done = st->files_done.value_or(0);
    folder_bytes_done = st->bytes_done.value_or(0);
    ev.files_done = files_done();
    ev.files_total = completed_files + st->total_files.value_or(0);
    ev.bytes_done = bytes_done();
    ev.bytes_total = completed_bytes + st->total_bytes.value_or(0);
    ev.percent_done = (folder_percent_done + static_cast<double>(active_folder_index) * 100.0) /
                      static_cast<double>(folder_count);
    if (st->seconds_remaining) ev.eta_seconds = static_cast<std::int64_t>(*st->seconds_remaining);
  } else if (const auto* su = std::get_if<ResticMessage::Summary>(&parsed->value)) {
    completed_files += su->total_files_processed;
    completed_bytes += su->total_bytes_processed;
    folder_files_done = 0;
    folder_bytes_done = 0;
    folder_percent_done = 100.0;
    ev.files_done = completed_files;
    ev.files_total = completed_files;
    ev.bytes_done = completed_bytes;
    ev.bytes_total = completed_bytes;
    ev.percent_done =
        static_cast<double>(static_cast<std::int64_t>(active_folder_index) + 1) / static_cast<double>(folder_count) * 100.0;
    ev.current_file = "Snapshot " + su->snapshot_id + " created for " + std::string(path) + " successfully.";
    ev.eta_seconds = 0;
  } else {
    return std::nullopt;
  }
  ev.timestamp = progress_event_timestamp(clock());
  ev.active_folder_index = active_folder_index;
  ev.folder_percent_done = folder_percent_done;
  return ev;
}

}  // namespace restic_parser
