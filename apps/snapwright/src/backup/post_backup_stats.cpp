#include "backup/post_backup_stats.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "backup/vault_stats.hpp"
#include "config/host_identity.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::backup {

namespace db = fenlatch_core::db;
using fenlatch_core::vault::SecureVaultStats;

namespace {

constexpr fenlatch_core::log::Target POST_STATS_LOG{"snapwright::backup::stats"};

// The schedule stamps of a job that ran through. Blocking.
void write_stamps() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  const std::uint64_t now = config::now_unix_seconds();
  (void)config::set_local_config(*conn, LAST_SCHEDULED_RUN_KEY, std::to_string(now));
  auto settings = db::get_config_val(*conn, "ui_settings");
  if (!settings || !*settings) return;
  const std::string stamp = config::format_epoch_utc_timestamp(now);
  if (auto stamped = stamp_ui_settings(**settings, stamp)) {
    (void)config::set_local_config(*conn, "ui_settings", *stamped);
    POST_STATS_LOG.info("[Daemon] Updated lastScheduledRun locally to: {}", stamp);
  }
}

// What of a job's bytes the lifetime total may hold once snapshots with these
// totals are recorded: the added bytes as soon as there are any, since they
// are the job's share whatever follows; the processed ones only when the job
// added nothing and its totals are `final` (no path of it is left), since a
// later path that adds data makes the added bytes the share instead.
std::uint64_t countable_share(std::uint64_t bytes_processed, std::uint64_t data_added, bool final) {
  if (data_added != 0) return data_added;
  return final ? bytes_processed : 0;
}

// Adds what of `share` the lifetime total does not hold yet
// (`already_counted`); false when it could not be written. Blocking.
bool add_to_lifetime_total(std::uint64_t share, std::uint64_t already_counted) {
  if (share <= already_counted) return true;
  const std::uint64_t addend = share - already_counted;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return false;
  auto old = db::get_config_val(*conn, LIFETIME_SYNC_KEY);
  std::uint64_t total = 0;
  if (old && *old) total = fenlatch_core::utils::parse_u64(**old).value_or(0);
  total += addend;
  if (!config::set_local_config(*conn, LIFETIME_SYNC_KEY, std::to_string(total))) return false;
  POST_STATS_LOG.info("[Daemon] Updated lifetime_sync in SQLite to: {}", total);
  return true;
}

// Whether the cached figures are to be recounted for `written`: they
// describe it, or nothing is cached and it is the job's own vault.
bool cache_concerns(const WrittenRepository& written, const std::string& vault_path) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return false;
  const std::string name = stats_repository_name(written.address);
  auto owner = db::get_config_val(*conn, CACHED_STATS_REPOSITORY_KEY);
  if (owner && *owner) return **owner == name;
  return written.figures_dropped || name == stats_repository_name(vault_path);
}

void store_stats(const SecureVaultStats& stats, const std::string& location) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  (void)store_cached_vault_stats(*conn, stats, location);
  POST_STATS_LOG.info("[Daemon] Dudivo Duvoz stats optimistically updated and cached: {}",
                      stats.debug_text());
}

void drop_stats() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  (void)forget_cached_vault_stats(*conn);
}

// Recounts one written repository's figures with restic and caches them; when
// that fails the cached figures, which no longer hold, are dropped.
asio::awaitable<void> recount(const WrittenRepository& written) {
  auto find_engine = [] { return fenlatch_core::utils::resolve_restic_executable(); };
  std::optional<std::filesystem::path> engine = co_await fenlatch_core::runtime::run_blocking(find_engine);
  std::optional<std::string> failure;
  if (engine) {
    auto computed = co_await collect_vault_stats(engine->string(), written.address, written.password, written.env);
    if (computed) {
      const SecureVaultStats counted = *computed;
      const std::string location = written.address;
      auto store = [&counted, &location] { store_stats(counted, location); };
      co_await fenlatch_core::runtime::run_blocking(store);
      co_return;
    }
    failure = computed.error().message;
  } else {
    failure = "backup engine not found";
  }
  fenlatch_core::utils::print_error_line(
      "[Backup Finalization Warning] Failed to compute post-backup dudivo duvoz stats: " + *failure);
  auto drop = [] { drop_stats(); };
  co_await fenlatch_core::runtime::run_blocking(drop);
}

}  // namespace

std::optional<std::string> stamp_ui_settings(const std::string& ui_settings_text, const std::string& stamp) {
  // nlohmann::json keeps object keys sorted, which is the order the written
  // text must have at every level.
  nlohmann::json doc = nlohmann::json::parse(ui_settings_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  doc["lastScheduledRun"] = stamp;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> update_vault_stats_after_backup(JobStatsInputs job) {
  POST_STATS_LOG.info(
      "[Daemon] Performing optimistic Dudivo Duvoz statistics update. Accumulated bytes: {}, data added: {}",
      job.bytes_processed, job.data_added);
  if (job.ran_through) {
    auto stamps = [] { write_stamps(); };
    co_await fenlatch_core::runtime::run_blocking(stamps);
  }
  // The job is over: its totals are final, whichever way it ended.
  const std::uint64_t share = countable_share(job.bytes_processed, job.data_added, true);
  const std::uint64_t counted = job.lifetime_counted;
  auto lifetime = [share, counted] { (void)add_to_lifetime_total(share, counted); };
  co_await fenlatch_core::runtime::run_blocking(lifetime);

  for (const WrittenRepository& written : job.written) {
    auto concerns = [&written, &job] { return cache_concerns(written, job.vault_path); };
    const bool recount_it = co_await fenlatch_core::runtime::run_blocking(concerns);
    if (recount_it) co_await recount(written);
  }
}

RecordedSnapshotStats count_recorded_snapshot(std::uint64_t job_processed, std::uint64_t job_added,
                                              std::uint64_t already_counted, bool count_bytes, bool job_final,
                                              std::string_view repository) {
  RecordedSnapshotStats result;
  result.lifetime_counted = already_counted;
  const std::uint64_t share = countable_share(job_processed, job_added, job_final);
  if (count_bytes && add_to_lifetime_total(share, already_counted)) {
    result.lifetime_counted = std::max(already_counted, share);
  }
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return result;
  auto owner = db::get_config_val(*conn, CACHED_STATS_REPOSITORY_KEY);
  if (owner && *owner && **owner == stats_repository_name(repository)) {
    result.figures_dropped = forget_cached_vault_stats(*conn).ok();
  }
  return result;
}

}  // namespace snapwright::backup
