#include "config/settings.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fenlatch_core/auth.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/json_values.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::config {

namespace {

using nlohmann::json;
namespace utils = fenlatch_core::utils;
namespace lenient = fenlatch_core::lenient;

// The fallbacks, without asking the system anything.
BackupSettings fallbacks() {
  BackupSettings s;
  s.concurrency = online_processor_count();
  return s;
}

class Reader {
 public:
  explicit Reader(const json& object) : obj_(object) {}

  const json* find(const char* key) const { return lenient::member(obj_, key); }

  // false only for the JSON boolean false.
  bool true_unless_false(const char* key) const {
    const json* v = find(key);
    return !(v != nullptr && v->is_boolean() && !v->get<bool>());
  }
  // true only for the JSON boolean true.
  bool false_unless_true(const char* key) const {
    const json* v = find(key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  }

  std::uint64_t unsigned_or(const char* key, std::uint64_t fallback) const {
    return lenient::as_unsigned(find(key)).value_or(fallback);
  }
  std::int64_t signed_or(const char* key, std::int64_t fallback) const {
    return lenient::as_signed(find(key)).value_or(fallback);
  }

  std::string text_or(const char* key, const char* fallback) const {
    const json* v = find(key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
  }
  std::optional<std::string> text(const char* key) const { return lenient::string_member(obj_, key); }

  static std::optional<std::string> non_blank(const json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    if (utils::trim_unicode(s).empty()) return std::nullopt;
    return s;
  }

  // `key`, else the member of the first element of "vaults".
  std::optional<std::string> vault_member(const char* key, const char* member) const {
    if (auto direct = non_blank(find(key))) return direct;
    const json* vaults = find("vaults");
    if (vaults == nullptr || !vaults->is_array() || vaults->empty() || !vaults->front().is_object()) {
      return std::nullopt;
    }
    const json& first = vaults->front();
    const auto it = first.find(member);
    return it == first.end() ? std::nullopt : non_blank(&*it);
  }

  // The first key decides whenever it is present, usable or not.
  std::optional<std::string> text_with_alias(const char* key, const char* alias) const {
    if (find(key) != nullptr) return text(key);
    return text(alias);
  }

  std::vector<std::string> patterns(const char* key) const {
    std::vector<std::string> out;
    const json* v = find(key);
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& item : *v) {
      if (!item.is_string()) continue;
      const auto trimmed = utils::trim_unicode(item.get_ref<const std::string&>());
      if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
  }

 private:
  const json& obj_;
};

BackupSettings from_object(const json& obj) {
  const Reader r(obj);
  BackupSettings s;
  const json* enabled = r.find("backupServiceEnabled");
  s.backup_service_enabled = enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>()
                                                                         : r.true_unless_false("localBackupEnabled");
  s.vault_path = r.vault_member("vaultPath", "path");
  s.vault_password = r.vault_member("vaultPassword", "password");
  s.ignore_inode = r.false_unless_true("ignoreInode");
  s.cleanup_cache = r.false_unless_true("cleanupCache");
  s.exclude_larger_than = r.unsigned_or("excludeLargerThan", 0);
  s.stuck_request_timeout = r.unsigned_or("stuckRequestTimeout", 300);
  s.no_lock = r.true_unless_false("noLock");
  s.bandwidth = r.unsigned_or("bandwidth", 50);
  // The processor count is asked for only when the key gives nothing.
  const auto concurrency = lenient::as_unsigned(r.find("concurrency"));
  s.concurrency = concurrency ? *concurrency : online_processor_count();
  s.s3_connections = r.unsigned_or("s3Connections", 5);
  s.s3_pack_size = r.unsigned_or("s3PackSize", 16);
  s.compression_level = r.text_or("compressionLevel", "auto");
  s.exclude_caches = r.true_unless_false("excludeCaches");
  s.exclude_patterns = r.patterns("excludePatterns");
  s.bandwidth_scheduler_enabled = r.false_unless_true("bandwidthSchedulerEnabled");
  s.work_hours_start = r.text_or("workHoursStart", "09:00");
  s.work_hours_end = r.text_or("workHoursEnd", "17:00");
  s.work_hours_limit = r.unsigned_or("workHoursLimit", 10);
  s.off_peak_limit = r.unsigned_or("offPeakLimit", 0);
  if (const json* v = r.find("bandwidthLimitMbps"); v != nullptr && v->is_number()) {
    s.bandwidth_limit_mbps = v->get<double>();
  }
  s.cloud_mirror_enabled = r.false_unless_true("cloudMirrorEnabled");
  s.cloud_mirror_path = r.text_or("cloudMirrorPath", "");
  s.maintenance_overdue_days = r.signed_or("maintenanceOverdueDays", 21);
  s.schedule = r.text_or("schedule", "hourly");
  s.schedule_hourly_interval = r.unsigned_or("scheduleHourlyInterval", 3);
  s.cache_path = r.text_with_alias("cachePath", "customCachePath");
  s.kopia_cache_path = r.text("kopiaCachePath");
  s.kopia_compression = r.text("kopiaCompression");
  s.kopia_auto_cleanup = r.true_unless_false("kopiaAutoCleanup");
  if (r.find("wakeEvaluationDelaySec") != nullptr) {
    s.wake_evaluation_delay_sec = r.unsigned_or("wakeEvaluationDelaySec", 60);
  } else {
    s.wake_evaluation_delay_sec = r.unsigned_or("wake_evaluation_delay_sec", 60);
  }
  return s;
}

}  // namespace

std::uint64_t online_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 4;
}

BackupSettings BackupSettings::defaults() {
  BackupSettings s = fallbacks();
  s.kopia_compression = "zstd-fastest";
  return s;
}

BackupSettings backup_settings_from_text(std::string_view text) {
  const auto parsed = fenlatch_core::auth::parse_json_strict(text);
  if (!parsed) return BackupSettings::defaults();
  if (!parsed->is_object()) return fallbacks();
  return from_object(*parsed);
}

BackupSettings load_backup_settings(fenlatch_core::db::Connection& conn) {
  auto text = fenlatch_core::db::get_config_val(conn, "ui_settings");
  if (!text || !*text) return BackupSettings::defaults();
  return backup_settings_from_text(**text);
}

}  // namespace snapwright::config
