#pragma once
// Upload and download speeds of a backup run, measured from the loopback
// tunnel proxy's byte counters rather than taken from the engine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace restic_executor::restic_backup_network_speed_collector {

class ResticBackupNetworkSpeedCollector {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = Clock::time_point (*)();

  // Made when an engine process has started; `now` lets a test drive time.
  explicit ResticBackupNetworkSpeedCollector(ClockFn now = &Clock::now);

  // (upload, download) in bits per second since the previous reading; both
  // absent on the first reading and when less than 0.1 s has passed (the
  // baseline still moves then). A counter that went down counts as 0.
  std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>
  calculate_restic_backup_transfer_speeds_bps();

  Clock::time_point last_reading_at;
  std::uint64_t last_upload_bytes = 0;
  std::uint64_t last_download_bytes = 0;
  bool is_first_reading = true;

 private:
  ClockFn now_;
};

}  // namespace restic_executor::restic_backup_network_speed_collector
