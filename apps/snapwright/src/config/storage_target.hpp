#pragma once
// Where a backup job writes, and making sure a restic repository exists there
// before the first backup run: the cloud vault (the bucket of the job's cloud
// context, reached over S3 after its endpoint has answered), the user's own
// S3 storage (a vault path naming a network backend) or the local add-on
// vault (a folder on this machine).

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/vault_context.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"

namespace snapwright::config {

struct BackupTarget {
  // The address as chosen, before restic's address normalisation.
  std::string repository;
  std::string repository_password;
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  bool is_remote = false;
  // The local mirror phase is to run.
  bool mirror_active = false;
  // restic made the repository while the target was resolved: it holds no
  // snapshot yet.
  bool initialised = false;

  bool operator==(const BackupTarget&) const = default;
};

// Runs one short engine command to its end (its output goes to the job's log
// and progress events) and gives its exit status, or the error that kept it
// from running. The job binds its bus client and job id into it.
using EngineRunner =
    std::function<asio::awaitable<fenlatch_core::Result<fenlatch_core::process::ExitStatus>>(
        fenlatch_core::process::SpawnOptions)>;

// Appends one line to the job's log.
using JobLogAppender = std::function<void(std::string)>;

struct TargetInputs {
  std::filesystem::path restic_path;
  std::string vault_path;
  std::string job_password;
  std::string cloud_mirror_path;
  bool cloud_mirror_enabled = false;
  std::optional<CloudVaultContext> context;
};

inline constexpr std::chrono::seconds ENDPOINT_PRECHECK_LIMIT{10};
// For tests: the limit of the endpoint pre-check (name lookup included).
void set_endpoint_precheck_limit_for_test(std::chrono::milliseconds limit);

// The target, its repository created ("init") when the probe does not find
// it; or the error text for the job ("Storage destination offline/
// unreachable", "Failed to initialize ...", or why a cloud endpoint cannot
// be used).
asio::awaitable<fenlatch_core::Result<BackupTarget>> resolve_backup_target(TargetInputs inputs,
                                                                           EngineRunner run_engine,
                                                                           JobLogAppender job_log);

// The cloud bucket's endpoint as restic's host part: leading "s3:" and
// trailing "/" removed. An error unless what remains is an http(s) address:
// anything else would make restic read a relative folder or start another
// program.
fenlatch_core::Result<std::string> bucket_endpoint_host_part(std::string_view endpoint_url);

// The bucket's prefix with "{tenant_id}" filled in: the user id for a
// user-scoped bucket with a user, else the tenant id.
std::string bucket_prefix(const CloudVaultContext& context);

}  // namespace snapwright::config
