// The statistics and schedule stamps after a job that ran through, on the
// real Backup database, with real restic where the figures are computed.

#include "backup/post_backup_stats.hpp"
#include "backup/vault_stats.hpp"

#include <gtest/gtest.h>

#include "config/host_identity.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/sample_tree.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using fenlatch_core::vault::SecureVaultStats;
using snapwright::backup::update_vault_stats_after_backup;

namespace {

using fenlatch_test::backup_config;
using fenlatch_test::set_backup_config;

std::optional<SecureVaultStats> cached_stats() {
  auto text = backup_config(fenlatch_core::vault::CACHED_STATS_KEY);
  if (!text) return std::nullopt;
  auto s = SecureVaultStats::deserialize(*text);
  EXPECT_TRUE(s.ok()) << *text;
  return s.ok() ? std::optional(*s) : std::nullopt;
}

constexpr const char* DEFAULT_VAULT = "/nonexistent/vault";

// Figures cached for the vault that run_update names by default.
void set_cached_stats(const SecureVaultStats& stats) {
  auto conn = fenlatch_test::open_backup_db();
  ASSERT_TRUE(snapwright::backup::store_cached_vault_stats(conn, stats, DEFAULT_VAULT).ok());
}

void run_update(std::uint64_t processed, std::uint64_t added, const std::string& vault = DEFAULT_VAULT,
                const std::string& password = "pw", bool ran_through = true) {
  snapwright::backup::JobStatsInputs job;
  job.bytes_processed = processed;
  job.data_added = added;
  job.ran_through = ran_through;
  job.written.push_back(snapwright::backup::WrittenRepository{vault, password, {}});
  job.vault_path = vault;
  fenlatch_test::run_async(update_vault_stats_after_backup(std::move(job)));
}

}  // namespace

TEST(PostBackupStats, LifetimeTotalGrowsByTheAddedBytesElseTheProcessedOnes) {
  FENLATCH_REQUIRE_SANDBOX();
  set_cached_stats(SecureVaultStats{});
  struct Case {
    const char* stored;  // nullptr: no row
    std::uint64_t processed, added;
    std::optional<std::string> expected;  // nothing: no row written
    bool logged;
  } cases[] = {
      {nullptr, 500, 0, "500", true},
      {"1000", 100, 40, "1040", true},
      {"+1000", 100, 0, "1100", true},
      {"not a number", 7, 0, "7", true},
      {"1000", 0, 0, "1000", false},  // nothing moved: left alone, no line
      {nullptr, 0, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    {
      auto conn = fenlatch_test::open_backup_db();
      ASSERT_TRUE(conn.exec("DELETE FROM local_config WHERE key = 'lifetime_sync'").ok());
    }
    if (c.stored) set_backup_config("lifetime_sync", c.stored);
    fenlatch_test::LogCapture log;
    run_update(c.processed, c.added);
    EXPECT_EQ(backup_config("lifetime_sync"), c.expected) << (c.stored ? c.stored : "<none>");
    EXPECT_EQ(log.has(spdlog::level::info, "[Daemon] Updated lifetime_sync in SQLite to:"), c.logged);
  }
}

TEST(PostBackupStats, CachedFiguresOfTheVaultTheJobWroteAreRecountedByRestic) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir work;
  const std::string vault = (work / "vault").string();
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  repo.init();
  fs::create_directories(work / "src");
  fenlatch_test::write_file(work / "src" / "a.bin", fenlatch_test::random_bytes(300000, 3));
  repo.must({"backup", (work / "src").string()});
  fenlatch_test::write_file(work / "src" / "b.bin", fenlatch_test::random_bytes(100000, 4));
  repo.must({"backup", (work / "src").string()});
  // Figures cached before this job, which no longer hold.
  {
    auto conn = fenlatch_test::open_backup_db();
    ASSERT_TRUE(snapwright::backup::store_cached_vault_stats(conn, {1000, 400, 300, 700, 70.0}, vault).ok());
  }
  fenlatch_test::LogCapture log;
  run_update(400000, 100000, vault, "vault pw");
  const SecureVaultStats restic = repo.figures();
  EXPECT_EQ(restic.latest_restore_size, 400000u);
  EXPECT_EQ(cached_stats(), std::optional(restic)) << "the cache holds restic's own count";
  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon] Dudivo Duvoz stats optimistically updated and cached: " +
                                               restic.debug_text()));

  // A job that did not run through counts its snapshots the same way, but
  // moves no schedule stamp.
  fenlatch_test::remove_backup_config("last_scheduled_run");
  fenlatch_test::write_file(work / "src" / "c.bin", fenlatch_test::random_bytes(50000, 5));
  repo.must({"backup", (work / "src").string()});
  run_update(450000, 50000, vault, "vault pw", /*ran_through=*/false);
  EXPECT_EQ(cached_stats(), std::optional(repo.figures()));
  EXPECT_FALSE(backup_config("last_scheduled_run").has_value());

  // When restic cannot count (here a wrong password) the figures are
  // dropped: stale figures are never shown, and the next reader counts.
  run_update(1, 1, vault, "wrong");
  EXPECT_FALSE(cached_stats().has_value());
  EXPECT_FALSE(backup_config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY).has_value());
}

TEST(PostBackupStats, StampsTheRunAndSortsTheSettingsObject) {
  FENLATCH_REQUIRE_SANDBOX();
  set_cached_stats(SecureVaultStats{});
  set_backup_config("ui_settings", R"({"zeta":1,"alpha":{"y":2,"b":[3]},"lastScheduledRun":"old"})");
  const std::uint64_t before = snapwright::config::now_unix_seconds();
  run_update(10, 5);
  const std::uint64_t after = snapwright::config::now_unix_seconds();

  auto stamp = backup_config("last_scheduled_run");
  ASSERT_TRUE(stamp.has_value());
  const std::uint64_t at = std::stoull(*stamp);
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(backup_config("ui_settings"), R"({"alpha":{"b":[3],"y":2},"lastScheduledRun":")" +
                                       snapwright::config::format_epoch_utc_timestamp(at) + R"(","zeta":1})");

  // Anything but an object is left as it is.
  for (const char* text : {"[1,2]", "not json", "\"text\""}) {
    set_backup_config("ui_settings", text);
    run_update(10, 5);
    EXPECT_EQ(backup_config("ui_settings"), std::optional<std::string>(text));
  }
}

TEST(PostBackupStats, WithoutCachedFiguresOrEngineNothingIsMadeUp) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir empty;
  fenlatch_test::ScopedEnv bin("RESTIC_BIN", nullptr);
  fenlatch_test::ScopedEnv path("PATH", empty.path().c_str());
  run_update(100, 50);
  EXPECT_FALSE(cached_stats().has_value());
  EXPECT_EQ(backup_config("lifetime_sync"), std::optional<std::string>("50"));
}

TEST(PostBackupStats, WithoutCachedFiguresTheRepositoryIsScannedAndItsFiguresKept) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir work;
  const std::string vault = (work / "vault").string();
  fenlatch_test::ResticRepo repo(vault, "vault pw", work / "cache");
  repo.init();
  fs::create_directories(work / "src");
  fenlatch_test::write_file(work / "src" / "a.bin", std::string(200000, 'x'));
  repo.must({"backup", (work / "src").string()});
  fenlatch_test::write_file(work / "src" / "b.bin", std::string(100000, 'y'));
  repo.must({"backup", (work / "src").string()});

  // The job's own bytes are already inside the scan: they are not added again.
  run_update(300000, 100000, vault, "vault pw");
  auto s = cached_stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->latest_restore_size, 300000u);
  EXPECT_EQ(s->total_restore_size, 500000u);
  EXPECT_GT(s->total_raw_size, 0u);
  EXPECT_LT(s->total_raw_size, s->total_restore_size);
  EXPECT_EQ(s->saved_dedup_size, s->total_restore_size - s->total_raw_size);
  EXPECT_EQ(s, std::optional(repo.figures()));

  // A wrong password: the scan fails, nothing is stored.
  {
    auto conn = fenlatch_test::open_backup_db();
    ASSERT_TRUE(conn.exec("DELETE FROM local_config WHERE key = 'cached_secure_vault_stats'").ok());
  }
  run_update(1, 1, vault, "wrong");
  EXPECT_FALSE(cached_stats().has_value());
}

TEST(PostBackupStats, FiguresCachedForAnotherVaultAreNotMovedOn) {
  FENLATCH_REQUIRE_SANDBOX();
  const SecureVaultStats other{1000, 400, 300, 700, 70.0};
  {
    auto conn = fenlatch_test::open_backup_db();
    ASSERT_TRUE(snapwright::backup::store_cached_vault_stats(conn, other, "/other/vault").ok());
  }
  fenlatch_test::TempDir empty;
  fenlatch_test::ScopedEnv bin("RESTIC_BIN", nullptr);
  fenlatch_test::ScopedEnv path("PATH", empty.path().c_str());
  run_update(600, 100);
  EXPECT_EQ(cached_stats(), std::optional(other));
  EXPECT_EQ(backup_config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY),
            std::optional<std::string>("local:/other/vault"));
}

// A snapshot counts what of the job's share is certain as it is recorded
// and drops the figures cached for its repository; what the snapshots
// counted is not counted again, neither by a later snapshot nor at the job's
// end.
TEST(PostBackupStats, ARecordedSnapshotCountsAtOnceAndNothingTwice) {
  FENLATCH_REQUIRE_SANDBOX();
  const std::string other = "/elsewhere/vault";
  struct Case {
    const char* name;
    std::uint64_t processed, added, already;  // the job's totals so far, and what is counted of them
    bool count_bytes;                          // false: a mirror's snapshot
    bool job_final;                            // the job's last path
    std::string repository;                    // the snapshot's
    const char* expected_lifetime;             // from 1000
    std::uint64_t expected_counted;
    bool dropped;                              // the figures cached for the default vault
  } cases[] = {
      {"the job's only snapshot, adding nothing", 500, 0, 0, true, true, DEFAULT_VAULT, "1500", 500, true},
      {"a snapshot adding nothing with a path still to come", 500, 0, 0, true, false, DEFAULT_VAULT, "1000", 0,
       true},
      {"its second, with added bytes", 900, 300, 200, true, false, DEFAULT_VAULT, "1100", 300, true},
      {"a snapshot into another repository", 800, 200, 0, true, false, other, "1200", 200, false},
      {"a mirror's snapshot of the same data", 500, 0, 500, false, true, "local:" + std::string(DEFAULT_VAULT), "1000",
       500, true},
      // The first path added nothing and so counted nothing: the second
      // path's added bytes are the job's whole share.
      {"the last, after a first path that added nothing", 10'000'500, 100, 0, true, true, DEFAULT_VAULT, "1100", 100,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_backup_config("lifetime_sync", "1000");
    set_cached_stats(SecureVaultStats{});
    fenlatch_test::LogCapture log;
    const snapwright::backup::RecordedSnapshotStats recorded =
        snapwright::backup::count_recorded_snapshot(c.processed, c.added, c.already, c.count_bytes, c.job_final,
                                                    c.repository);
    EXPECT_EQ(backup_config("lifetime_sync"), std::optional<std::string>(c.expected_lifetime));
    EXPECT_EQ(log.has(spdlog::level::info, "[Daemon] Updated lifetime_sync in SQLite to:"),
              std::string(c.expected_lifetime) != "1000");
    EXPECT_EQ(recorded.lifetime_counted, c.expected_counted);
    EXPECT_EQ(recorded.figures_dropped, c.dropped);
    EXPECT_EQ(cached_stats().has_value(), !c.dropped);
    EXPECT_EQ(backup_config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY).has_value(), !c.dropped);
  }

  // The job's end adds only what its snapshots have not counted yet.
  for (const std::uint64_t counted : {std::uint64_t{0}, std::uint64_t{600}, std::uint64_t{1000}}) {
    SCOPED_TRACE(counted);
    set_backup_config("lifetime_sync", "1000");
    snapwright::backup::JobStatsInputs job;
    job.bytes_processed = 1000;
    job.lifetime_counted = counted;
    job.vault_path = DEFAULT_VAULT;
    fenlatch_test::run_async(update_vault_stats_after_backup(std::move(job)));
    EXPECT_EQ(backup_config("lifetime_sync"), std::optional<std::string>(std::to_string(2000 - counted)));
  }
}

// The worker's calls for jobs whose paths come in different orders: each
// recorded snapshot with the job's totals so far, then the job's end. The
// lifetime total must end up grown by the job's share (its added bytes, else
// its processed ones), never hold more than that share on the way, and hold
// it all once the last snapshot is recorded, so that a worker stopped during
// maintenance loses nothing.
TEST(PostBackupStats, TheLifetimeTotalGrowsByTheJobsShareInEveryPathOrder) {
  FENLATCH_REQUIRE_SANDBOX();
  struct PathBytes {
    std::uint64_t processed, added;
  };
  struct Case {
    const char* name;
    std::vector<PathBytes> paths;  // the job's paths, in order
    std::size_t recorded;          // snapshots recorded before the job ended (a stop)
    std::uint64_t at_snapshots;    // the growth once they are recorded, before the job's end
    std::uint64_t at_end;          // the growth after the job's end
  } cases[] = {
      {"a first path that added nothing, then data", {{10'000'000'000, 0}, {1'000'000, 1'000'000}}, 2, 1'000'000,
       1'000'000},
      {"data, then a path that added nothing", {{1'000'000, 1'000'000}, {10'000'000'000, 0}}, 2, 1'000'000,
       1'000'000},
      {"no path added anything", {{10'000'000'000, 0}, {500, 0}, {0, 0}}, 3, 10'000'000'500, 10'000'000'500},
      {"nothing at all", {{0, 0}, {0, 0}}, 2, 0, 0},
      {"a stop after a first snapshot that added nothing", {{10'000'000'000, 0}, {1'000'000, 1'000'000}}, 1, 0,
       10'000'000'000},
      {"a stop after a first snapshot that added data", {{10'000'000'000, 300}, {1'000'000, 0}}, 1, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_backup_config("lifetime_sync", "1000");
    auto grown = [] { return std::stoull(backup_config("lifetime_sync").value_or("0")) - 1000; };
    std::uint64_t processed = 0, added = 0, counted = 0;
    for (std::size_t i = 0; i < c.recorded; ++i) {
      processed += c.paths[i].processed;
      added += c.paths[i].added;
      const bool last = i + 1 == c.paths.size();
      counted = snapwright::backup::count_recorded_snapshot(processed, added, counted, true, last, DEFAULT_VAULT)
                    .lifetime_counted;
      EXPECT_EQ(counted, grown()) << "after snapshot " << i + 1;
      EXPECT_LE(grown(), c.at_end) << "after snapshot " << i + 1;
    }
    EXPECT_EQ(grown(), c.at_snapshots);

    fenlatch_test::LogCapture log;
    snapwright::backup::JobStatsInputs job;
    job.bytes_processed = processed;
    job.data_added = added;
    job.lifetime_counted = counted;
    job.ran_through = c.recorded == c.paths.size();
    job.vault_path = DEFAULT_VAULT;
    fenlatch_test::run_async(update_vault_stats_after_backup(std::move(job)));
    EXPECT_EQ(grown(), c.at_end);
    EXPECT_EQ(log.has(spdlog::level::info, "[Daemon] Updated lifetime_sync in SQLite to:"),
              c.at_end != c.at_snapshots);
  }
}
