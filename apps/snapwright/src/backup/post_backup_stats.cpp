#include "backup/post_backup_stats.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

#include "backup/vault_stats.hpp"
#include "config/host_identity.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::backup {

namespace db = fenlatch_core::db;
using fenlatch_core::vault::SecureVaultStats;

namespace {

constexpr fenlatch_core::log::Target LOG{"snapwright::backup::stats"};

// The stamps and the lifetime total, on one connection. Blocking.
void write_stamps(std::uint64_t bytes_processed, std::uint64_t data_added) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  const std::uint64_t now = config::now_unix_seconds();
  (void)config::set_local_config(*conn, LAST_SCHEDULED_RUN_KEY, std::to_string(now));

  const std::uint64_t addend = data_added != 0 ? data_added : bytes_processed;
  if (addend != 0) {
    auto old = db::get_config_val(*conn, LIFETIME_SYNC_KEY);
    std::uint64_t total = 0;
    if (old && *old) total = fenlatch_core::utils::parse_u64(**old).value_or(0);
    total += addend;
    (void)config::set_local_config(*conn, LIFETIME_SYNC_KEY, std::to_string(total));
    LOG.info("[Daemon] Updated lifetime_sync in SQLite to: {}", total);
  }

  auto settings = db::get_config_val(*conn, "ui_settings");
  if (!settings || !*settings) return;
  const std::string stamp = config::format_epoch_utc_timestamp(now);
  if (auto stamped = stamp_ui_settings(**settings, stamp)) {
    (void)config::set_local_config(*conn, "ui_settings", *stamped);
    LOG.info("[Daemon] Updated lastScheduledRun locally to: {}", stamp);
  }
}

std::optional<SecureVaultStats> read_cached_stats(const std::string& vault_path) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return std::nullopt;
  return read_cached_vault_stats(*conn, vault_path);
}

void store_stats(const SecureVaultStats& stats, const std::string& vault_path) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  (void)store_cached_vault_stats(*conn, stats, vault_path);
  LOG.info("[Daemon] Dudivo Duvoz stats optimistically updated and cached: {}", stats.debug_text());
}

}  // namespace

SecureVaultStats apply_job_to_stats(SecureVaultStats s, std::uint64_t bytes_processed, std::uint64_t data_added) {
  s.total_restore_size += bytes_processed;
  s.latest_restore_size = bytes_processed;
  s.total_raw_size += data_added;
  s.recompute_savings();
  return s;
}

std::optional<std::string> stamp_ui_settings(const std::string& ui_settings_text, const std::string& stamp) {
  // nlohmann::json keeps object keys sorted, which is the order the written
  // text must have at every level.
  nlohmann::json doc = nlohmann::json::parse(ui_settings_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  doc["lastScheduledRun"] = stamp;
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> update_vault_stats_after_backup(std::uint64_t bytes_processed, std::uint64_t data_added,
                                                      std::string vault_path, std::string vault_password) {
  LOG.info("[Daemon] Performing optimistic Dudivo Duvoz statistics update. Accumulated bytes: {}, data added: {}",
           bytes_processed, data_added);
  auto stamps = [bytes_processed, data_added] { write_stamps(bytes_processed, data_added); };
  co_await fenlatch_core::runtime::run_blocking(stamps);

  auto cached_read = [&vault_path] { return read_cached_stats(vault_path); };
  std::optional<SecureVaultStats> base = co_await fenlatch_core::runtime::run_blocking(cached_read);
  if (!base) {
    auto find_engine = [] { return fenlatch_core::utils::resolve_restic_executable(); };
    std::optional<std::filesystem::path> engine = co_await fenlatch_core::runtime::run_blocking(find_engine);
    if (!engine) {
      LOG.warn("[Daemon Warning] No cached Dudivo Duvoz statistics and no backup engine to compute them; "
               "statistics left unset.");
      co_return;
    }
    auto computed = co_await collect_vault_stats(engine->string(), vault_path, vault_password);
    if (!computed) {
      std::fprintf(stderr, "[Backup Finalization Warning] Failed to compute post-backup dudivo duvoz stats: %s\n",
                   computed.error().message.c_str());
      co_return;
    }
    // The fresh scan already contains this job's snapshot; adding the job's
    // bytes on top would count them twice.
    SecureVaultStats scanned = *computed;
    auto store_scanned = [scanned, &vault_path] { store_stats(scanned, vault_path); };
    co_await fenlatch_core::runtime::run_blocking(store_scanned);
    co_return;
  }
  const SecureVaultStats updated = apply_job_to_stats(*base, bytes_processed, data_added);
  auto store = [updated, &vault_path] { store_stats(updated, vault_path); };
  co_await fenlatch_core::runtime::run_blocking(store);
}

}  // namespace snapwright::backup
