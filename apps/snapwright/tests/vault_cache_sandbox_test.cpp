// The local caches beside the statistics, on the real Backup database.

#include <gtest/gtest.h>

#include "backup/vault_stats.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
using snapwright::backup::cache_snapshot_metadata;
using snapwright::backup::clear_job_progress;

namespace {

}  // namespace

TEST(VaultCache, ASnapshotCachedTwiceKeepsOneRowWithTheLaterValues) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::LogCapture log;
  cache_snapshot_metadata("abc123", 1000, 10, snapwright::backup::CACHED_BY_BACKUP_RUN);
  auto conn = fenlatch_test::open_backup_db();
  ASSERT_TRUE(conn.exec("UPDATE snapshot_metadata_cache SET created_at = '2000-01-01 00:00:00'").ok());
  cache_snapshot_metadata("abc123", 2000, 20, snapwright::backup::CACHED_BY_SIMULATED_RUN);
  auto stmt = conn.prepare(
      "SELECT snapshot_id, total_size_bytes, file_count, blob_count, cached_source, created_at FROM "
      "snapshot_metadata_cache");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_bytes(0), "abc123");
  EXPECT_EQ(stmt->column_int64(1), 2000);
  EXPECT_EQ(stmt->column_int64(2), 20);
  EXPECT_EQ(stmt->column_int64(3), 0);
  EXPECT_EQ(stmt->column_bytes(4), "simulated_backup_run");
  EXPECT_NE(stmt->column_bytes(5), "2000-01-01 00:00:00");
  EXPECT_FALSE(*stmt->step());
  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon Cache] Cached snapshot abc123 size=1000 files=10 via backup_run"));
  EXPECT_TRUE(
      log.has(spdlog::level::info, "[Daemon Cache] Cached snapshot abc123 size=2000 files=20 via simulated_backup_run"));
}

TEST(VaultCache, ClearingTheProgressRowLeavesTheTableEmpty) {
  FENLATCH_REQUIRE_SANDBOX();
  auto conn = fenlatch_test::open_backup_db();
  ASSERT_TRUE(conn.exec("INSERT OR REPLACE INTO job_progress (id, percent_done, bytes_done, bytes_total, files_done, "
                        "files_total, current_file, active_folder_index, folder_percent_done, speed_bps, "
                        "eta_seconds, updated_at) VALUES (1, 50.0, 1, 2, 3, 4, 'f', 0, 50.0, NULL, NULL, 'now')")
                  .ok());
  ASSERT_TRUE(clear_job_progress().ok());
  auto count = conn.prepare("SELECT COUNT(*) FROM job_progress");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->column_int64(0), 0);
  // Clearing an already empty table is no error either.
  EXPECT_TRUE(clear_job_progress().ok());
}
