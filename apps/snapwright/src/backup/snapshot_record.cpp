#include "backup/snapshot_record.hpp"

#include <cstdlib>

#include "config/host_identity.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/supabase_queue.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::backup {

namespace {
constexpr fenlatch_core::log::Target SNAPSHOT_LOG{"snapwright::backup"};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !fenlatch_core::utils::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::string snapshot_username() {
  if (auto u = env_text("USERNAME")) return *u;
  if (auto u = env_text("USER")) return *u;
  return "fenlatch";
}

std::string snapshot_job_id(const config::CloudVaultContext& cloud, std::string_view source_path) {
  if (!cloud.job_paths.empty()) {
    auto it = cloud.job_paths.find(config::normalize_protected_path(source_path));
    if (it != cloud.job_paths.end()) return it->second;
  }
  return cloud.job_id;
}

nlohmann::json snapshot_row(const config::CloudVaultContext& cloud, std::string_view snapshot_id,
                            std::string_view repository, std::string_view host_name, std::string_view source_path,
                            std::int64_t size_bytes, std::string_view username, std::string_view snapshot_time) {
  const std::string job_id = snapshot_job_id(cloud, source_path);
  nlohmann::json row = nlohmann::json::object();
  row["tenant_id"] = cloud.tenant_id;
  row["job_id"] = job_id;
  row["node_id"] = cloud.node_id;
  row["run_id"] = cloud.run_id;
  row["engine"] = "restic";
  row["native_id"] = snapshot_id;
  row["bucket_id"] = cloud.bucket_id;
  row["repository_path"] = repository;
  row["hostname"] = host_name;
  row["username"] = username;
  row["source_paths"] = nlohmann::json::array({std::string(source_path)});
  row["tags"] = nlohmann::json::array({job_id});
  row["original_size_bytes"] = size_bytes;
  row["deduplicated_size_bytes"] = size_bytes;
  row["compressed_size_bytes"] = size_bytes;
  row["snapshot_time"] = snapshot_time;
  return row;
}

asio::awaitable<void> ingest_snapshot_record(const ProgressContext& ctx, std::string snapshot_id,
                                             std::string repository, std::string host_name, std::string source_path,
                                             std::int64_t size_bytes) {
  if (!ctx.cloud) co_return;
  const std::string snapshot_time = config::format_epoch_utc_timestamp(config::now_unix_seconds());
  const std::string username = snapshot_username();
  SNAPSHOT_LOG.info("[Daemon Snapshot Ingestion] Registering snapshot native_id={} to Supabase...",
                    snapshot_id);
  nlohmann::json row =
      snapshot_row(*ctx.cloud, snapshot_id, repository, host_name, source_path, size_bytes, username, snapshot_time);
  fenlatch_core::Status written = co_await fenlatch_core::supabase_queue::resilient_api_insert(
      ctx.http, ctx.base_url, ctx.anon_key, ctx.access_token, SNAPSHOTS_TABLE, std::move(row));
  (void)written;
}

}  // namespace snapwright::backup
