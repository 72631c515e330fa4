// The desktop app's settings object turned into backup settings, field by
// field, from texts and from a real Backup database file.
#include "config/settings.hpp"

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/support.hpp"

namespace config = snapwright::config;
namespace db = fenlatch_core::db;
using config::BackupSettings;

namespace {

// Every fallback (as a settings object without usable keys gives them).
BackupSettings fallbacks() {
  BackupSettings s = BackupSettings::defaults();
  s.kopia_compression.reset();
  return s;
}

struct Case {
  const char* name;
  std::string text;
  // Applied to fallbacks() to form the expected value.
  std::function<void(BackupSettings&)> expect;
};

}  // namespace

TEST(BackupSettings, DefaultsHoldTheFallbacksAndTheProcessorCount) {
  const BackupSettings d = BackupSettings::defaults();
  EXPECT_EQ(d.concurrency, config::online_processor_count());
  EXPECT_GE(d.concurrency, 1u);
  EXPECT_EQ(d.kopia_compression, "zstd-fastest");
  EXPECT_TRUE(d.backup_service_enabled && d.no_lock && d.exclude_caches && d.kopia_auto_cleanup);
  EXPECT_FALSE(d.ignore_inode || d.cleanup_cache || d.bandwidth_scheduler_enabled || d.cloud_mirror_enabled);
  EXPECT_EQ(d.stuck_request_timeout, 300u);
  EXPECT_EQ(d.bandwidth, 50u);
  EXPECT_EQ(d.s3_connections, 5u);
  EXPECT_EQ(d.s3_pack_size, 16u);
  EXPECT_EQ(d.compression_level, "auto");
  EXPECT_EQ(d.work_hours_start, "09:00");
  EXPECT_EQ(d.work_hours_end, "17:00");
  EXPECT_EQ(d.work_hours_limit, 10u);
  EXPECT_EQ(d.off_peak_limit, 0u);
  EXPECT_EQ(d.maintenance_overdue_days, 21);
  EXPECT_EQ(d.schedule, "hourly");
  EXPECT_EQ(d.schedule_hourly_interval, 3u);
  EXPECT_EQ(d.wake_evaluation_delay_sec, 60u);
  EXPECT_FALSE(d.vault_path || d.vault_password || d.bandwidth_limit_mbps || d.cache_path || d.kopia_cache_path);
  EXPECT_TRUE(d.exclude_patterns.empty());
  EXPECT_TRUE(d.cloud_mirror_path.empty());
}

TEST(BackupSettings, TextsToSettings) {
  const std::uint64_t cpus = config::online_processor_count();
  const std::vector<Case> cases = {
      // Shapes of the whole text.
      {"not json", "{not json", [](BackupSettings& s) { s.kopia_compression = "zstd-fastest"; }},
      {"empty text", "", [](BackupSettings& s) { s.kopia_compression = "zstd-fastest"; }},
      {"trailing text", R"({"noLock":false} x)", [](BackupSettings& s) { s.kopia_compression = "zstd-fastest"; }},
      {"empty object", "{}", [](BackupSettings&) {}},
      {"array of numbers", "[1,2,3]", [](BackupSettings&) {}},
      {"string", R"("vaultPath")", [](BackupSettings&) {}},
      {"unknown keys", R"({"other":1,"s3AccessKey":"k"})", [](BackupSettings&) {}},
      // Booleans that only false turns off, and those that only true turns on.
      {"noLock yes", R"({"noLock":"yes"})", [](BackupSettings&) {}},
      {"noLock false", R"({"noLock":false})", [](BackupSettings& s) { s.no_lock = false; }},
      {"ignoreInode 1", R"({"ignoreInode":1})", [](BackupSettings&) {}},
      {"flags on", R"({"ignoreInode":true,"cleanupCache":true,"bandwidthSchedulerEnabled":true,"cloudMirrorEnabled":true})",
       [](BackupSettings& s) { s.ignore_inode = s.cleanup_cache = s.bandwidth_scheduler_enabled = s.cloud_mirror_enabled = true; }},
      {"flags off", R"({"excludeCaches":false,"kopiaAutoCleanup":false,"backupServiceEnabled":false})",
       [](BackupSettings& s) { s.exclude_caches = s.kopia_auto_cleanup = s.backup_service_enabled = false; }},
      {"localBackupEnabled alone", R"({"localBackupEnabled":false})",
       [](BackupSettings& s) { s.backup_service_enabled = false; }},
      {"backupServiceEnabled wins", R"({"backupServiceEnabled":true,"localBackupEnabled":false})", [](BackupSettings&) {}},
      // Unsigned integers.
      {"concurrency 0", R"({"concurrency":0})", [](BackupSettings& s) { s.concurrency = 0; }},
      {"concurrency -2", R"({"concurrency":-2})", [cpus](BackupSettings& s) { s.concurrency = cpus; }},
      {"concurrency 2.5", R"({"concurrency":2.5})", [cpus](BackupSettings& s) { s.concurrency = cpus; }},
      {"concurrency 1e1", R"({"concurrency":1e1})", [cpus](BackupSettings& s) { s.concurrency = cpus; }},
      {"u64 max", R"({"bandwidth":18446744073709551615,"s3Connections":7,"s3PackSize":0})",
       [](BackupSettings& s) {
         s.bandwidth = 18446744073709551615ull;
         s.s3_connections = 7;
         s.s3_pack_size = 0;
       }},
      {"past u64", R"({"bandwidth":18446744073709551616,"excludeLargerThan":"5"})", [](BackupSettings&) {}},
      {"other integers",
       R"({"excludeLargerThan":100,"stuckRequestTimeout":600,"workHoursLimit":3,"offPeakLimit":9,"scheduleHourlyInterval":0})",
       [](BackupSettings& s) {
         s.exclude_larger_than = 100;
         s.stuck_request_timeout = 600;
         s.work_hours_limit = 3;
         s.off_peak_limit = 9;
         s.schedule_hourly_interval = 0;
       }},
      // Signed integer.
      {"overdue -3", R"({"maintenanceOverdueDays":-3})", [](BackupSettings& s) { s.maintenance_overdue_days = -3; }},
      {"overdue 1.5", R"({"maintenanceOverdueDays":1.5})", [](BackupSettings&) {}},
      {"overdue past i64", R"({"maintenanceOverdueDays":9223372036854775808})", [](BackupSettings&) {}},
      {"overdue i64 min", R"({"maintenanceOverdueDays":-9223372036854775808})",
       [](BackupSettings& s) { s.maintenance_overdue_days = INT64_MIN; }},
      // Vault path and password.
      {"blank path falls to vaults", R"({"vaultPath":"   ","vaults":[{"path":"/Volumes/B/vault","password":"pw"}]})",
       [](BackupSettings& s) {
         s.vault_path = "/Volumes/B/vault";
         s.vault_password = "pw";
       }},
      {"unicode-blank path falls to vaults", "{\"vaultPath\":\"\xC2\xA0\xE3\x80\x80\\u2028\",\"vaults\":[{\"path\":\"/v\"}]}",
       [](BackupSettings& s) { s.vault_path = "/v"; }},
      {"path keeps its blanks", R"({"vaultPath":" /Volumes/B ","vaultPassword":" p "})",
       [](BackupSettings& s) {
         s.vault_path = " /Volumes/B ";
         s.vault_password = " p ";
       }},
      {"empty vaults and empty password", R"({"vaults":[],"vaultPassword":""})", [](BackupSettings&) {}},
      {"vaults of strings", R"({"vaults":["/v"]})", [](BackupSettings&) {}},
      {"vault member blank", R"({"vaults":[{"path":" ","password":5}]})", [](BackupSettings&) {}},
      // Lists.
      {"exclude patterns", R"({"excludePatterns":["  *.tmp  ","",5,"   ","node_modules"]})",
       [](BackupSettings& s) { s.exclude_patterns = {"*.tmp", "node_modules"}; }},
      {"exclude patterns not array", R"({"excludePatterns":"*.tmp"})", [](BackupSettings&) {}},
      // Texts.
      {"texts as given", R"({"compressionLevel":"","workHoursStart":"x","workHoursEnd":" 18:00","schedule":"daily","cloudMirrorPath":" /m"})",
       [](BackupSettings& s) {
         s.compression_level = "";
         s.work_hours_start = "x";
         s.work_hours_end = " 18:00";
         s.schedule = "daily";
         s.cloud_mirror_path = " /m";
       }},
      {"texts of wrong type", R"({"compressionLevel":3,"schedule":null,"cloudMirrorPath":false})", [](BackupSettings&) {}},
      // Cache paths.
      {"cachePath number hides custom", R"({"cachePath":5,"customCachePath":"/c"})", [](BackupSettings&) {}},
      {"customCachePath alone", R"({"customCachePath":"/c"})", [](BackupSettings& s) { s.cache_path = "/c"; }},
      {"cachePath empty", R"({"cachePath":""})", [](BackupSettings& s) { s.cache_path = ""; }},
      {"kopia texts", R"({"kopiaCachePath":"","kopiaCompression":"s2"})",
       [](BackupSettings& s) {
         s.kopia_cache_path = "";
         s.kopia_compression = "s2";
       }},
      // Float.
      {"limit integer", R"({"bandwidthLimitMbps":20})", [](BackupSettings& s) { s.bandwidth_limit_mbps = 20.0; }},
      {"limit fraction", R"({"bandwidthLimitMbps":-0.5})", [](BackupSettings& s) { s.bandwidth_limit_mbps = -0.5; }},
      {"limit null", R"({"bandwidthLimitMbps":null})", [](BackupSettings&) {}},
      {"limit text", R"({"bandwidthLimitMbps":"20"})", [](BackupSettings&) {}},
      // Wake delay and its alias.
      {"wake string hides alias", R"({"wakeEvaluationDelaySec":"x","wake_evaluation_delay_sec":10})", [](BackupSettings&) {}},
      {"wake alias alone", R"({"wake_evaluation_delay_sec":10})",
       [](BackupSettings& s) { s.wake_evaluation_delay_sec = 10; }},
      {"wake camel", R"({"wakeEvaluationDelaySec":0})", [](BackupSettings& s) { s.wake_evaluation_delay_sec = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackupSettings want = fallbacks();
    c.expect(want);
    EXPECT_EQ(config::backup_settings_from_text(c.text), want);
  }
}

TEST(BackupSettings, ReadFromTheDatabase) {
  fenlatch_test::TempDir dir;
  auto conn = db::open_db_at(dir / "backup.db");
  ASSERT_TRUE(conn.ok()) << conn.error().message;

  // No row: the defaults, kopia compression included.
  EXPECT_EQ(config::load_backup_settings(*conn), BackupSettings::defaults());

  ASSERT_TRUE(db::set_config_val(*conn, "ui_settings", R"({"noLock":false,"vaultPath":"/v","concurrency":2})").ok());
  const BackupSettings s = config::load_backup_settings(*conn);
  EXPECT_FALSE(s.no_lock);
  EXPECT_EQ(s.vault_path, "/v");
  EXPECT_EQ(s.concurrency, 2u);
  EXPECT_FALSE(s.kopia_compression.has_value());

  // A change stored by the app is seen by the next read.
  ASSERT_TRUE(db::set_config_val(*conn, "ui_settings", "[]").ok());
  EXPECT_TRUE(config::load_backup_settings(*conn).no_lock);

  // A failing read (a file without the schema) also gives the defaults.
  auto plain = db::Connection::open(dir / "plain.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(config::load_backup_settings(*plain), BackupSettings::defaults());
}
