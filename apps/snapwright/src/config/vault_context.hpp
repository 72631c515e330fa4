#pragma once
// The cloud side of one backup job: the tenant that owns this node, the
// cloud job the backup belongs to, the job-run row of this run, the storage
// bucket with its credentials and the repository password. Gathered in one
// pass of requests against the cloud backend's data interface; a failed or
// empty answer moves on to the next source, and only a missing tenant,
// bucket, job or run gives no context at all.

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/host_identity.hpp"
#include "fenlatch_core/http.hpp"

namespace snapwright::config {

// One storage bucket as the backend describes it. A text field is present
// only when its member is a JSON string (the empty one included).
struct StorageBucketRow {
  std::optional<std::string> id;  // "id", else "bucket_id"
  std::optional<std::string> endpoint_url;
  std::optional<std::string> bucket_name;
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> repository_password;
  std::optional<std::string> default_prefix;
  std::optional<bool> is_super_storage;
  std::optional<std::string> provider;
  std::optional<std::string> status;
  std::optional<std::string> cryptographic_scope;
  std::optional<std::string> owner_user_id;

  // Never fails: a value that is not an object gives a row of absent fields.
  static StorageBucketRow from_json(const nlohmann::json& value);

  bool operator==(const StorageBucketRow&) const = default;
};

// The job's cloud context. Credentials are as the backend answered them:
// the storage target decrypts what needs decrypting.
struct CloudVaultContext {
  std::string tenant_id;
  std::string bucket_id;
  std::string job_id;
  std::string run_id;
  std::string node_id;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> bucket_name;
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> repository_password;
  std::optional<std::string> default_prefix;
  std::optional<std::string> provider;
  // Always present in a resolved context.
  std::optional<std::string> cryptographic_scope;
  std::optional<std::string> user_id;
  std::optional<std::string> bucket_status;
  // Normalized protected path (lower case, "/" separators) -> cloud job id.
  std::map<std::string, std::string> job_paths;
  bool is_super_storage = false;

  bool operator==(const CloudVaultContext&) const = default;
};

// A path as cloud jobs are matched on it: Unicode lower case, "\" as "/".
std::string normalize_protected_path(std::string_view path);

// Whether a job id has the form of a cloud id (36 bytes holding a "-").
bool looks_like_cloud_id(std::string_view job_id);

// Resolves the context for a job. `access_token` may be empty (reads then
// carry the anon key); `run_id` is the run row that came with the request.
// Nothing when the node id or backend address is missing or the backend
// cannot give a tenant, bucket, job and run. Each request is bounded by the
// HTTP client's time limit.
asio::awaitable<std::optional<CloudVaultContext>> resolve_daemon_context(
    fenlatch_core::http::SharedHttpClient client, HostIdentity identity, std::string access_token,
    std::string job_id, std::vector<std::string> source_paths, std::optional<std::string> run_id);

}  // namespace snapwright::config
