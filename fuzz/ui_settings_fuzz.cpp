// The settings object the desktop app stores under "ui_settings", as the
// backup worker reads it: any text gives settings (a fallback for whatever
// is missing or unusable) whose texts are UTF-8 and that, written out again
// under their own keys, read back the same. Stamping the last scheduled run
// into the text keeps every other member and sets exactly that one.
// Links: snapwright_lib

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backup/post_backup_stats.hpp"
#include "config/settings.hpp"
#include "fenlatch_core/auth.hpp"

namespace {

using snapwright::config::BackupSettings;
using nlohmann::json;

template <class T>
void put(json& doc, const char* key, const std::optional<T>& v) {
  if (v) doc[key] = *v;
}

std::string write(const BackupSettings& s) {
  json d = json::object();
  d["backupServiceEnabled"] = s.backup_service_enabled;
  put(d, "vaultPath", s.vault_path);
  put(d, "vaultPassword", s.vault_password);
  d["ignoreInode"] = s.ignore_inode;
  d["cleanupCache"] = s.cleanup_cache;
  d["excludeLargerThan"] = s.exclude_larger_than;
  d["stuckRequestTimeout"] = s.stuck_request_timeout;
  d["noLock"] = s.no_lock;
  d["bandwidth"] = s.bandwidth;
  d["concurrency"] = s.concurrency;
  d["s3Connections"] = s.s3_connections;
  d["s3PackSize"] = s.s3_pack_size;
  d["compressionLevel"] = s.compression_level;
  d["excludeCaches"] = s.exclude_caches;
  d["excludePatterns"] = s.exclude_patterns;
  d["bandwidthSchedulerEnabled"] = s.bandwidth_scheduler_enabled;
  d["workHoursStart"] = s.work_hours_start;
  d["workHoursEnd"] = s.work_hours_end;
  d["workHoursLimit"] = s.work_hours_limit;
  d["offPeakLimit"] = s.off_peak_limit;
  put(d, "bandwidthLimitMbps", s.bandwidth_limit_mbps);
  d["cloudMirrorEnabled"] = s.cloud_mirror_enabled;
  d["cloudMirrorPath"] = s.cloud_mirror_path;
  d["maintenanceOverdueDays"] = s.maintenance_overdue_days;
  d["schedule"] = s.schedule;
  d["scheduleHourlyInterval"] = s.schedule_hourly_interval;
  put(d, "cachePath", s.cache_path);
  put(d, "kopiaCachePath", s.kopia_cache_path);
  put(d, "kopiaCompression", s.kopia_compression);
  d["kopiaAutoCleanup"] = s.kopia_auto_cleanup;
  d["wakeEvaluationDelaySec"] = s.wake_evaluation_delay_sec;
  // Throws on text that is not UTF-8: the reader must never hand such text on.
  return d.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const BackupSettings settings = snapwright::config::backup_settings_from_text(text);
  std::string written;
  try {
    written = write(settings);
  } catch (const json::exception&) {
    std::abort();
  }
  if (!(snapwright::config::backup_settings_from_text(written) == settings)) std::abort();

  const auto before = fenlatch_core::auth::parse_json_strict(text);
  const auto stamped = snapwright::backup::stamp_ui_settings(text, "2026-01-02T03:04:05Z");
  if (stamped.has_value() != (before && before->is_object())) std::abort();
  if (stamped) {
    auto after = fenlatch_core::auth::parse_json_strict(*stamped);
    if (!after || !after->is_object()) std::abort();
    auto expected = *before;
    expected["lastScheduledRun"] = "2026-01-02T03:04:05Z";
    if (*after != expected) std::abort();
  }
  return 0;
}
