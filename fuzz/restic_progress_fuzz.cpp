// restic's JSON output lines through the progress tracker of a job: any text,
// split into lines, gives events or nothing, and every event encodes.
// Seeds: libs/restic-parser/tests/data/restic_0.14_backup_lines.txt

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "restic_parser/progress_event.hpp"
#include "restic_parser/progress_tracker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the job's number of paths (1 to 8), so that the
  // tracker's spread over several paths is covered too.
  std::uint64_t folders = 1;
  if (!text.empty()) {
    folders += static_cast<std::uint8_t>(text.front()) % 8;
    text.remove_prefix(1);
  }
  restic_parser::ProgressTracker tracker("fuzz-job", folders);
  tracker.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto completed_files = tracker.completed_files;
    const auto completed_bytes = tracker.completed_bytes;
    auto event = tracker.process_stdout_line(line, "/fuzz/path");
    if (!event) {
      // A line that is not a message leaves the job's totals as they were.
      if (tracker.completed_files != completed_files || tracker.completed_bytes != completed_bytes) std::abort();
      continue;
    }
    if (event->job_id != "fuzz-job") std::abort();
    (void)restic_parser::encode_progress_event(*event);
    // Advance to the next path now and then, as the job driver does.
    if (line.size() % 5 == 0) tracker.active_folder_index = static_cast<std::int32_t>(
        (tracker.active_folder_index + 1) % static_cast<std::int32_t>(folders));
  }
  return 0;
}
