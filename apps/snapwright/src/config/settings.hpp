#pragma once
// The user's backup preferences as the desktop app stores them: one JSON
// object (camelCase keys) under local_config "ui_settings". Every reader
// loads them afresh where it needs them, so a change the app stores is seen
// by the next reader. Reading is lenient: each field has a fixed fallback
// for a missing key, a wrong JSON type or a value out of range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/sqlite.hpp"

namespace snapwright::config {

struct BackupSettings {
  bool backup_service_enabled = true;
  std::optional<std::string> vault_path;
  std::optional<std::string> vault_password;
  bool ignore_inode = false;
  bool cleanup_cache = false;
  std::uint64_t exclude_larger_than = 0;  // megabytes
  std::uint64_t stuck_request_timeout = 300;  // seconds
  bool no_lock = true;
  std::uint64_t bandwidth = 50;  // megabytes per second
  std::uint64_t concurrency = 4;
  std::uint64_t s3_connections = 5;
  std::uint64_t s3_pack_size = 16;  // megabytes
  std::string compression_level = "auto";
  bool exclude_caches = true;
  std::vector<std::string> exclude_patterns;
  bool bandwidth_scheduler_enabled = false;
  std::string work_hours_start = "09:00";
  std::string work_hours_end = "17:00";
  std::uint64_t work_hours_limit = 10;  // megabytes per second
  std::uint64_t off_peak_limit = 0;  // megabytes per second
  std::optional<double> bandwidth_limit_mbps;  // megabits per second
  bool cloud_mirror_enabled = false;
  std::string cloud_mirror_path;
  std::int64_t maintenance_overdue_days = 21;
  std::string schedule = "hourly";
  std::uint64_t schedule_hourly_interval = 3;  // hours
  std::optional<std::string> cache_path;
  std::optional<std::string> kopia_cache_path;
  std::optional<std::string> kopia_compression;
  bool kopia_auto_cleanup = true;
  std::uint64_t wake_evaluation_delay_sec = 60;

  // The value used when there is nothing to read: every fallback,
  // `concurrency` the number of online processors (asked each time) and
  // `kopia_compression` "zstd-fastest".
  static BackupSettings defaults();

  bool operator==(const BackupSettings&) const = default;
};

// The number of online processors, 4 when the system cannot tell.
std::uint64_t online_processor_count();

// Reads "ui_settings" on the caller's connection to the Backup database.
// Never fails and never logs: no row or text that is not JSON gives
// defaults(); JSON that is not an object gives every fallback (with no
// kopia compression).
BackupSettings load_backup_settings(fenlatch_core::db::Connection& conn);

// The same from a settings text already read.
BackupSettings backup_settings_from_text(std::string_view text);

}  // namespace snapwright::config
