#include "config/vault_context.hpp"

#include "config/registration.hpp"
#include "fenlatch_core/auth.hpp"
#include "fenlatch_core/json_values.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::config {

namespace {

using nlohmann::json;
namespace http = fenlatch_core::http;
namespace supabase = fenlatch_core::supabase;
namespace utils = fenlatch_core::utils;

constexpr fenlatch_core::log::Target VAULT_CONTEXT_LOG{"snapwright::config::vault_context"};

using fenlatch_core::lenient::first_row;
using fenlatch_core::lenient::string_member;

std::optional<std::string> non_empty_string_member(const json& object, const char* key) {
  auto v = string_member(object, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool blank(const std::optional<std::string>& text) { return !text || utils::trim_unicode(*text).empty(); }

// Every read of one resolution: the same client, address, key and token.
class Reads {
 public:
  Reads(http::SharedHttpClient client, const HostIdentity& identity, std::string token)
      : client_(std::move(client)),
        url_(identity.supabase_url),
        anon_(identity.supabase_anon_key),
        token_(std::move(token)) {}

  asio::awaitable<fenlatch_core::Result<json>> get(std::string table, std::string query) {
    auto call = supabase::postgrest_get(client_, url_, anon_, token_, std::move(table), std::move(query));
    co_return co_await std::move(call);
  }

  asio::awaitable<fenlatch_core::Result<json>> rpc(std::string function, json arguments) {
    auto call = supabase::postgrest_rpc(client_, url_, anon_, token_, std::move(function), std::move(arguments));
    co_return co_await std::move(call);
  }

 private:
  http::SharedHttpClient client_;
  std::string url_;
  std::string anon_;
  std::string token_;
};

std::string eq(const char* column, std::string_view value) { return supabase::eq_filter(column, value); }

std::string with(std::string query, const char* name, const char* value) {
  return query + "&" + supabase::query_param(name, value);
}

// The tenant id that the token's payload carries in "user_metadata".
std::optional<std::string> tenant_from_token(std::string_view token) {
  const auto payload = fenlatch_core::auth::get_jwt_payload_json(token);
  if (!payload || !payload->is_object()) return std::nullopt;
  const auto meta = payload->find("user_metadata");
  if (meta == payload->end()) return std::nullopt;
  return string_member(*meta, "tenant_id");
}

// The token's "sub", with the payload read as bytes taken for UTF-8.
std::optional<std::string> user_from_token(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  const std::string bytes = utils::to_utf8_lossy(fenlatch_core::auth::decode_base64_url(parts[1]));
  const auto payload = fenlatch_core::auth::parse_json_strict(bytes);
  if (!payload) return std::nullopt;
  return string_member(*payload, "sub");
}

}  // namespace

StorageBucketRow StorageBucketRow::from_json(const json& value) {
  StorageBucketRow row;
  if (!value.is_object()) return row;
  row.id = string_member(value, "id");
  if (!row.id) row.id = string_member(value, "bucket_id");
  row.endpoint_url = string_member(value, "endpoint_url");
  row.bucket_name = string_member(value, "bucket_name");
  row.region = string_member(value, "region");
  row.access_key_id = string_member(value, "access_key_id");
  row.secret_access_key = string_member(value, "secret_access_key");
  row.repository_password = string_member(value, "repository_password");
  row.default_prefix = string_member(value, "default_prefix");
  if (const auto it = value.find("is_super_storage"); it != value.end() && it->is_boolean()) {
    row.is_super_storage = it->get<bool>();
  }
  row.provider = string_member(value, "provider");
  row.status = string_member(value, "status");
  row.cryptographic_scope = string_member(value, "cryptographic_scope");
  row.owner_user_id = string_member(value, "owner_user_id");
  return row;
}

std::string normalize_protected_path(std::string_view path) {
  // Bytes that are not UTF-8 reach the cloud as replacement characters: a
  // local path is compared in that same form.
  std::string out = utils::lowercase_unicode(utils::to_utf8_lossy(path));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool looks_like_cloud_id(std::string_view job_id) {
  return job_id.size() == 36 && job_id.find('-') != std::string_view::npos;
}

asio::awaitable<std::optional<CloudVaultContext>> resolve_daemon_context(http::SharedHttpClient client,
                                                                         HostIdentity identity,
                                                                         std::string access_token,
                                                                         std::string job_id,
                                                                         std::vector<std::string> source_paths,
                                                                         std::optional<std::string> run_id) {
  if (identity.node_id.empty() || identity.supabase_url.empty()) co_return std::nullopt;
  Reads reads(client, identity, access_token);
  const std::string& node_id = identity.node_id;

  // 1. Tenant: the node's row, else the token's metadata.
  VAULT_CONTEXT_LOG.info("[Daemon Context Resolver] Resolving tenant ID for node_id={}", node_id);
  std::optional<std::string> tenant;
  {
    const auto rows = co_await reads.get("backup_nodes", eq("id", node_id));
    if (const json* row = first_row(rows)) tenant = string_member(*row, "tenant_id");
  }
  if (!tenant) tenant = tenant_from_token(access_token);
  if (!tenant) co_return std::nullopt;
  VAULT_CONTEXT_LOG.info("[Daemon Context Resolver] Resolved tenant_id={}", *tenant);

  // 2. Tenant settings.
  std::string tenant_scope = "user";
  std::optional<std::string> tenant_password;
  {
    const auto rows = co_await reads.get("tenants", eq("id", *tenant));
    if (const json* row = first_row(rows)) {
      if (auto scope = string_member(*row, "cryptographic_scope")) tenant_scope = std::move(*scope);
      tenant_password = non_empty_string_member(*row, "restic_fixed_password");
    }
  }

  // 3. User: the token's subject, else the tenant's first user.
  std::string user_id;
  std::optional<std::string> user_password;
  {
    std::string query;
    if (const auto sub = user_from_token(access_token)) {
      VAULT_CONTEXT_LOG.info(
          "[Daemon Context Resolver] Found user ID in JWT: {}. Targeting specific user query.", *sub);
      query = eq("id", *sub);
    } else {
      VAULT_CONTEXT_LOG.info(
          "[Daemon Context Resolver] No user ID in JWT. Querying tenant's first created user.");
      query = with(with(eq("tenant_id", *tenant), "order", "created_at.asc"), "limit", "1");
    }
    const auto rows = co_await reads.get("fenlatch_users", std::move(query));
    if (const json* row = first_row(rows)) {
      if (auto id = string_member(*row, "id")) user_id = std::move(*id);
      user_password = non_empty_string_member(*row, "restic_fixed_password");
    }
  }

  // 4. Job: the node's jobs and the paths they protect.
  std::map<std::string, std::string> job_paths;
  json job_rows = json::array();
  bool jobs_listed = false;
  {
    auto rows = co_await reads.get("backup_jobs", eq("node_id", node_id));
    if (rows.ok() && rows->is_array()) {
      job_rows = std::move(*rows);
      jobs_listed = true;
    }
  }
  for (const auto& row : job_rows) {
    const auto id = string_member(row, "id");
    const auto paths = row.is_object() ? row.find("source_paths") : row.end();
    if (!id || paths == row.end() || !paths->is_array()) continue;
    for (const auto& p : *paths) {
      if (p.is_string()) job_paths[normalize_protected_path(p.get_ref<const std::string&>())] = *id;
    }
  }
  std::optional<std::string> chosen_job;
  if (looks_like_cloud_id(job_id)) {
    chosen_job = job_id;
  } else if (!source_paths.empty()) {
    if (const auto it = job_paths.find(normalize_protected_path(source_paths.front())); it != job_paths.end()) {
      chosen_job = it->second;
      VAULT_CONTEXT_LOG.info("[Daemon Context Resolver] Matched active job {} based on protected path \"{}\"",
                             it->second, source_paths.front());
    }
  }
  if (!chosen_job && !job_rows.empty()) chosen_job = string_member(job_rows.front(), "id");

  std::optional<std::string> destination_bucket;
  std::optional<std::string> job_password;
  if (chosen_job) {
    for (const auto& row : job_rows) {
      if (string_member(row, "id") != chosen_job) continue;
      if (auto bucket = string_member(row, "destination_bucket_id")) destination_bucket = std::move(bucket);
      if (auto pw = non_empty_string_member(row, "repository_password")) job_password = std::move(pw);
    }
  }

  // 5. Bucket: the server function, the job's bucket, the tenant's best one.
  std::optional<StorageBucketRow> bucket;
  if (chosen_job && looks_like_cloud_id(*chosen_job)) {
    VAULT_CONTEXT_LOG.info(
        "[Daemon Context Resolver] Calling server-side RPC get_storage_credentials for job_id={}",
        *chosen_job);
    json args{{"job_id_param", *chosen_job}};
    const auto answer = co_await reads.rpc("get_storage_credentials", std::move(args));
    if (!answer.ok()) {
      VAULT_CONTEXT_LOG.error("[Daemon Context Resolver] RPC get_storage_credentials request failed: {}",
                              answer.error().message);
    } else if (const json* row = first_row(answer)) {
      VAULT_CONTEXT_LOG.info(
          "[Daemon Context Resolver] Successfully retrieved and decrypted credentials from server RPC!");
      bucket = StorageBucketRow::from_json(*row);
    }
  }
  if (!bucket && destination_bucket) {
    const auto rows = co_await reads.get("s3_buckets", eq("id", *destination_bucket));
    if (const json* row = first_row(rows)) bucket = StorageBucketRow::from_json(*row);
  }
  if (!bucket) {
    auto query = with(eq("tenant_id", *tenant), "order", "is_super_storage.desc,is_default.desc,created_at.asc");
    const auto rows = co_await reads.get("s3_buckets", std::move(query));
    if (const json* row = first_row(rows)) bucket = StorageBucketRow::from_json(*row);
  }
  if (!bucket) co_return std::nullopt;

  // 6. Repository password: the job's, else the tenant's or the user's fixed one.
  if (job_password && blank(bucket->repository_password)) bucket->repository_password = job_password;
  const std::string scope = bucket->cryptographic_scope.value_or(tenant_scope);
  if (blank(bucket->repository_password)) {
    if (scope == "tenant") {
      VAULT_CONTEXT_LOG.info("[Daemon Context Resolver] Falling back to tenant fixed password");
      bucket->repository_password = tenant_password;
    } else {
      VAULT_CONTEXT_LOG.info("[Daemon Context Resolver] Falling back to user fixed password");
      bucket->repository_password = user_password;
    }
  }

  // 7. Bucket id.
  if (!bucket->id) co_return std::nullopt;
  VAULT_CONTEXT_LOG.info("[Daemon Context Resolver] Resolved bucket_id={}", *bucket->id);

  // 8. A node without jobs gets the default one. Only an answer that
  // really lists no jobs leads here: after a failed read the node may well
  // have its jobs, and creating one then would add a duplicate on every
  // outage.
  if (!chosen_job && jobs_listed && job_rows.empty()) {
    VAULT_CONTEXT_LOG.info(
        "[Daemon Context Resolver] No backup job found. Creating a default local backup job...");
    auto call = create_default_backup_job(client, identity, access_token, *tenant, source_paths, *bucket->id);
    auto created = co_await std::move(call);
    if (created) {
      for (const auto& p : source_paths) job_paths[normalize_protected_path(p)] = *created;
      chosen_job = std::move(created);
    }
  }
  if (!chosen_job) co_return std::nullopt;
  VAULT_CONTEXT_LOG.info("[Daemon Context Resolver] Resolved job_id={}", *chosen_job);

  // 10. Run.
  std::string run;
  if (run_id) {
    run = *run_id;
  } else {
    VAULT_CONTEXT_LOG.info(
        "[Daemon Context Resolver] No active run_id. Registering a local backup run in Supabase...");
    auto call = register_job_run(client, identity, access_token, *chosen_job, *tenant);
    auto registered = co_await std::move(call);
    if (!registered) co_return std::nullopt;
    run = std::move(*registered);
    VAULT_CONTEXT_LOG.info("[Daemon Context Resolver] Resolved run_id={}", run);
  }

  CloudVaultContext ctx;
  ctx.tenant_id = std::move(*tenant);
  ctx.bucket_id = std::move(*bucket->id);
  ctx.job_id = std::move(*chosen_job);
  ctx.run_id = std::move(run);
  ctx.node_id = node_id;
  ctx.endpoint_url = std::move(bucket->endpoint_url);
  ctx.bucket_name = std::move(bucket->bucket_name);
  ctx.region = std::move(bucket->region);
  ctx.access_key_id = std::move(bucket->access_key_id);
  ctx.secret_access_key = std::move(bucket->secret_access_key);
  ctx.repository_password = std::move(bucket->repository_password);
  ctx.default_prefix = std::move(bucket->default_prefix);
  ctx.provider = std::move(bucket->provider);
  ctx.cryptographic_scope = scope;
  ctx.user_id = bucket->owner_user_id ? std::move(*bucket->owner_user_id) : user_id;
  ctx.bucket_status = std::move(bucket->status);
  ctx.job_paths = std::move(job_paths);
  ctx.is_super_storage = bucket->is_super_storage.value_or(false);
  co_return ctx;
}

}  // namespace snapwright::config
