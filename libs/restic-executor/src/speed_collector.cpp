#include "restic_executor/speed_collector.hpp"

#include "restic_executor/traffic_counters.hpp"

namespace restic_executor::restic_backup_network_speed_collector {

namespace proxy = restic_executor::restic_backup_tunnel_proxy;

ResticBackupNetworkSpeedCollector::ResticBackupNetworkSpeedCollector(ClockFn now)
    : last_reading_at(now()), now_(now) {}

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>
ResticBackupNetworkSpeedCollector::calculate_restic_backup_transfer_speeds_bps() {
  const std::uint64_t upload = proxy::PROXY_UPLOAD_BYTES.load(std::memory_order_relaxed);
  const std::uint64_t download = proxy::PROXY_DOWNLOAD_BYTES.load(std::memory_order_relaxed);
  const Clock::time_point now = now_();
  const double elapsed =
      now > last_reading_at ? std::chrono::duration<double>(now - last_reading_at).count() : 0.0;

  if (is_first_reading) {
    is_first_reading = false;
    last_upload_bytes = upload;
    last_download_bytes = download;
    last_reading_at = now;
    return {std::nullopt, std::nullopt};
  }
  const std::uint64_t prev_upload = last_upload_bytes;
  const std::uint64_t prev_download = last_download_bytes;
  last_upload_bytes = upload;
  last_download_bytes = download;
  last_reading_at = now;
  if (elapsed <= 0.1) return {std::nullopt, std::nullopt};
  auto bps = [elapsed](std::uint64_t current, std::uint64_t previous) {
    const std::uint64_t grown = current >= previous ? current - previous : 0;
    return static_cast<std::uint64_t>(static_cast<double>(grown) / elapsed * 8.0);
  };
  return {bps(upload, prev_upload), bps(download, prev_download)};
}

}  // namespace restic_executor::restic_backup_network_speed_collector
