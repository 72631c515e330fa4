#pragma once
// The backup progress event the desktop app reads on "daemon.progress.events"
// (and the throttled cloud copy). Fields marked optional have explicit
// presence on the wire: they are written whenever set, even to zero.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"

namespace restic_parser {

// event_kind values on the wire.
inline constexpr std::int32_t EVENT_KIND_BACKUP_PROGRESS = 1;
inline constexpr std::int32_t EVENT_KIND_ENGINE_REPORT = 3;

struct DaemonProgressEvent {
  std::string run_id;                              // 1
  std::string job_id;                              // 2
  std::string node_id;                             // 3
  std::int32_t event_kind = 0;                     // 4
  std::uint64_t files_done = 0;                    // 5
  std::optional<std::uint64_t> files_total;        // 6
  std::uint64_t bytes_done = 0;                    // 7
  std::optional<std::uint64_t> bytes_total;        // 8
  std::optional<double> percent_done;              // 9
  std::optional<std::string> current_file;         // 10
  std::optional<std::int64_t> upload_speed_bps;    // 11
  std::optional<std::int64_t> download_speed_bps;  // 12
  std::optional<std::int64_t> eta_seconds;         // 13
  std::string timestamp;                           // 14
  std::optional<std::int32_t> active_folder_index; // 15
  std::optional<double> folder_percent_done;       // 16
  std::optional<std::string> log_line;             // 17

  bool operator==(const DaemonProgressEvent&) const = default;
};

// The proto3 bytes of the event: fields in tag order, plain fields only when
// not zero or empty, optional fields whenever set.
std::string encode_progress_event(const DaemonProgressEvent& event);

// Reads an event back from its bytes (unknown tags skipped), as the desktop
// app does; the suite's tests read what was published with it.
fenlatch_core::Result<DaemonProgressEvent> decode_progress_event(std::string_view bytes);

// The event's `timestamp` text: whole Unix seconds in decimal followed by
// "s"; "0s" for a clock before 1970.
std::string progress_event_timestamp(std::chrono::system_clock::time_point now);

}  // namespace restic_parser
