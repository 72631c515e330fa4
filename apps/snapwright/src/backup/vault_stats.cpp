#include "backup/vault_stats.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>

#include <limits>

#include "config/host_identity.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/folders.hpp"
#include "fenlatch_core/json_document.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_executor/command.hpp"

namespace snapwright::backup {

using fenlatch_core::Error;
using fenlatch_core::Result;
using fenlatch_core::Status;
namespace proc = fenlatch_core::process;
using namespace asio::experimental::awaitable_operators;

namespace {

using fenlatch_core::db::as_db_integer;

constexpr fenlatch_core::log::Target VAULT_STATS_LOG{"snapwright::backup"};

// A query's outcome kept where co_await needs a default value.
using QueryOutcome = std::optional<Result<ResticStatsOutput>>;

asio::awaitable<QueryOutcome> stats_query(std::string executable, std::string repository, std::string password,
                                          std::optional<std::string> mode, bool latest,
                                          std::map<std::string, std::string> extra_env) {
  Result<ResticStatsOutput> r = co_await run_engine_stats(std::move(executable), std::move(repository),
                                                          std::move(password), std::move(mode), latest,
                                                          std::move(extra_env));
  co_return QueryOutcome(std::move(r));
}

}  // namespace

Result<ResticStatsOutput> parse_restic_stats_output(std::string_view text) {
  namespace json = fenlatch_core::json;
  static constexpr std::string_view NAMES[] = {"total_size", "total_file_count", "total_blob_count"};
  static const json::FieldKeys KEYS[] = {{NAMES[0]}, {NAMES[1]}, {NAMES[2]}};
  auto doc = json::read_document(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) {
    return Error("invalid type: " + std::string(json::kind_name(*doc)) + ", expected struct ResticStatsOutput");
  }
  auto picked = json::pick_fields(*doc, KEYS);
  if (!picked) return picked.error();
  json::FieldReader f(std::move(picked).value(), NAMES);
  ResticStatsOutput out;
  out.total_size = f.u64(0, true).value_or(0);
  out.total_file_count = f.u64(1, false);
  out.total_blob_count = f.u64(2, false);
  if (f.error) return *f.error;
  return out;
}

asio::awaitable<Result<ResticStatsOutput>> run_engine_stats(std::string executable, std::string repository,
                                                           std::string password, std::optional<std::string> mode,
                                                           bool latest, std::map<std::string, std::string> extra_env) {
  proc::SpawnOptions opts;
  opts.argv = {executable, "-r", fenlatch_core::restic::uri::FormattedResticUri::parse(repository), "--no-lock",
               "stats"};
  if (latest) opts.argv.emplace_back("latest");
  if (mode) {
    opts.argv.emplace_back("--mode");
    opts.argv.push_back(*mode);
  }
  opts.argv.emplace_back("--json");
  opts.env_overrides = std::move(extra_env);
  opts.env_overrides.emplace(restic_executor::ENV_RESTIC_PASSWORD, password);
  auto run_it = [&opts] { return proc::run_capture(opts); };
  Result<proc::Captured> ran = co_await fenlatch_core::runtime::run_blocking(run_it);
  if (!ran) co_return Error("Failed to execute stats command: " + ran.error().message);
  if (!ran->status.success()) {
    const std::string err = fenlatch_core::utils::to_utf8_lossy(ran->err);
    co_return Error("Restic stats failed: " + std::string(fenlatch_core::utils::trim(err)));
  }
  auto parsed = parse_restic_stats_output(fenlatch_core::utils::to_utf8_lossy(ran->out));
  if (!parsed) co_return Error("Failed to parse stats JSON: " + parsed.error().message);
  co_return parsed;
}

asio::awaitable<Result<SecureVaultStats>> collect_vault_stats(std::string executable, std::string repository,
                                                             std::string password,
                                                             std::map<std::string, std::string> extra_env) {
  // All three run to their end; the wait is as long as the slowest.
  auto latest_q = stats_query(executable, repository, password, std::nullopt, true, extra_env);
  auto raw_q = stats_query(executable, repository, password, std::string("raw-data"), false, extra_env);
  auto total_q = stats_query(executable, repository, password, std::nullopt, false, extra_env);
  auto [latest, raw, total] = co_await (std::move(latest_q) && std::move(raw_q) && std::move(total_q));
  if (!*latest) co_return Error("latest stats query failed: " + latest->error().message);
  if (!*total) co_return Error("total stats query failed: " + total->error().message);
  if (!*raw) co_return Error("raw stats query failed: " + raw->error().message);
  SecureVaultStats s;
  s.latest_restore_size = (*latest)->total_size;
  s.total_restore_size = (*total)->total_size;
  s.total_raw_size = (*raw)->total_size;
  s.recompute_savings();
  co_return s;
}

std::string stats_repository_name(std::string_view location) {
  return fenlatch_core::restic::uri::FormattedResticUri::parse(location);
}

std::optional<SecureVaultStats> read_cached_vault_stats(fenlatch_core::db::Connection& conn,
                                                        std::string_view location) {
  auto owner = fenlatch_core::db::get_config_val(conn, CACHED_STATS_REPOSITORY_KEY);
  if (!owner || !*owner || **owner != stats_repository_name(location)) return std::nullopt;
  auto text = fenlatch_core::db::get_config_val(conn, fenlatch_core::vault::CACHED_STATS_KEY);
  if (!text || !*text) return std::nullopt;
  auto stats = SecureVaultStats::deserialize(**text);
  if (!stats) return std::nullopt;
  return *stats;
}

Status store_cached_vault_stats(fenlatch_core::db::Connection& conn, const SecureVaultStats& stats,
                                std::string_view location) {
  if (Status begun = conn.exec("BEGIN IMMEDIATE"); !begun.ok()) return begun;
  auto written = config::set_local_config(conn, fenlatch_core::vault::CACHED_STATS_KEY, stats.serialize());
  if (written) written = config::set_local_config(conn, CACHED_STATS_REPOSITORY_KEY, stats_repository_name(location));
  if (!written) {
    (void)conn.exec("ROLLBACK");
    return written.error();
  }
  return conn.exec("COMMIT");
}

Status forget_cached_vault_stats(fenlatch_core::db::Connection& conn) {
  auto stmt = conn.prepare("DELETE FROM local_config WHERE key IN (?1, ?2)");
  if (!stmt) return stmt.error();
  for (Status bound : {stmt->bind_text(1, fenlatch_core::vault::CACHED_STATS_KEY),
                       stmt->bind_text(2, CACHED_STATS_REPOSITORY_KEY)}) {
    if (!bound.ok()) return bound;
  }
  auto done = stmt->step();
  if (!done) return done.error();
  return Status{};
}

Status record_stats_history(fenlatch_core::db::Connection& conn, std::string_view date, const SecureVaultStats& stats) {
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO repo_stats_history (timestamp, total_restore_size, total_raw_size, saved_dedup_size) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return stmt.error();
  for (Status bound : {stmt->bind_text(1, date), stmt->bind_int64(2, as_db_integer(stats.total_restore_size)),
                       stmt->bind_int64(3, as_db_integer(stats.total_raw_size)),
                       stmt->bind_int64(4, as_db_integer(stats.saved_dedup_size))}) {
    if (!bound.ok()) return bound;
  }
  auto done = stmt->step();
  if (!done) return done.error();
  return Status{};
}

Status clear_job_progress() {
  auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
  if (!conn) return conn.error();
  return conn->exec("DELETE FROM job_progress WHERE id = 1");
}

void cache_snapshot_metadata(std::string_view snapshot_id, std::uint64_t total_size, std::uint64_t file_count,
                             std::string_view source) {
  auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
  if (!conn) return;
  auto stmt = conn->prepare(
      "INSERT OR REPLACE INTO snapshot_metadata_cache (snapshot_id, total_size_bytes, file_count, blob_count, "
      "cached_source) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (stmt) {
    const bool bound = stmt->bind_text(1, snapshot_id).ok() && stmt->bind_int64(2, as_db_integer(total_size)).ok() &&
                       stmt->bind_int64(3, as_db_integer(file_count)).ok() && stmt->bind_int64(4, 0).ok() &&
                       stmt->bind_text(5, source).ok();
    if (bound) (void)stmt->run();
  }
  VAULT_STATS_LOG.info("[Daemon Cache] Cached snapshot {} size={} files={} via {}", snapshot_id, total_size,
                       file_count, source);
}

Result<std::uint64_t> dir_size_recursive(const std::filesystem::path& dir) {
  // The folder is opened as itself: a link at its name (someone else's
  // cache path, say) would have the worker report what it names.
  fenlatch_core::utils::UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENOENT) return std::uint64_t{0};
    const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link) return Error(dir.string() + " is a symbolic link", ELOOP);
    if (err == ENOTDIR) return std::uint64_t{0};
    return Error(dir.string() + ": " + fenlatch_core::os_error_text(err), err);
  }
  auto size = fenlatch_core::utils::folder_size(top.get());
  if (!size) return Error(dir.string() + ": " + size.error().message, size.error().code);
  return *size;
}

}  // namespace snapwright::backup
