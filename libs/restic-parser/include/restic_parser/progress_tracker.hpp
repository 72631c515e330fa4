#pragma once
// Turns restic's per-path status and summary lines into progress events for
// the whole job. A job backs up its paths one engine process at a time; the
// tracker carries the finished paths' totals forward so that the job's
// figures only grow, and places the current path's fraction within the job.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "restic_parser/progress_event.hpp"

namespace restic_parser {

struct ProgressTracker {
  std::string job_id;
  std::uint64_t folder_count = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t completed_bytes = 0;
  double folder_percent_done = 0.0;
  std::int32_t active_folder_index = 0;
  // The current path's files and bytes done as its last status line gave
  // them; a summary folds the path into the completed totals instead.
  std::uint64_t folder_files_done = 0;
  std::uint64_t folder_bytes_done = 0;
  // Source of the events' timestamps; a test may fix it.
  std::chrono::system_clock::time_point (*clock)() = &std::chrono::system_clock::now;

  ProgressTracker(std::string job_id_, std::uint64_t folder_count_)
      : job_id(std::move(job_id_)), folder_count(folder_count_) {}

  // The run moves on to the path at `index` (zero-based), which has done
  // nothing yet.
  void start_folder(std::int32_t index) {
    active_folder_index = index;
    folder_percent_done = 0.0;
    folder_files_done = 0;
    folder_bytes_done = 0;
  }

  // The job's files and bytes done as far as the tracker knows: the finished
  // paths and what the current one has reported so far. These only grow
  // while restic's own figures for a path do.
  std::uint64_t files_done() const { return completed_files + folder_files_done; }
  std::uint64_t bytes_done() const { return completed_bytes + folder_bytes_done; }

  // One line of the engine's standard output (without its line ending) for
  // the source path `path`: an event for a status or summary line, nothing
  // for anything else (the tracker is then left as it was).
  std::optional<DaemonProgressEvent> process_stdout_line(std::string_view line, std::string_view path);
};

}  // namespace restic_parser
