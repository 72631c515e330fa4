#pragma once
// A job's effective options: the user's backup settings merged with the
// fleet-wide restic policy of the cloud backend (table restic_flags), the
// agent tunables (table fenlatch_agent_tunables) and the file-system
// snapshot flag of the job's folders. Preparing it never fails: every cloud
// or database problem leaves the local value or the built-in fallback.

#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/host_identity.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/result.hpp"

namespace snapwright::config {

inline constexpr std::uint16_t DEFAULT_TUNNEL_PORT = 7890;

struct BackupRequest {
  std::optional<double> bandwidth_limit_mbps;  // megabits per second
  std::string compression_level;
  std::vector<std::string> exclude_patterns;
  std::string work_hours_start;
  std::string work_hours_end;
  std::string cloud_mirror_path;
  std::string repository_password;
  std::vector<std::string> policy_exclude_patterns;
  std::uint64_t bandwidth = 0;  // megabytes per second
  std::uint64_t concurrency = 0;
  std::uint64_t s3_connections = 0;
  std::uint64_t s3_pack_size = 0;  // megabytes
  std::uint64_t work_hours_limit = 0;  // megabytes per second
  std::uint64_t off_peak_limit = 0;  // megabytes per second
  std::uint64_t exclude_larger_than = 0;  // megabytes
  std::uint64_t stuck_request_timeout = 0;  // seconds
  std::uint64_t tunnel_bandwidth_limit_kbps = 0;
  std::uint16_t tunnel_port = DEFAULT_TUNNEL_PORT;
  bool exclude_caches = false;
  bool bandwidth_scheduler_enabled = false;
  bool cloud_mirror_enabled = false;
  bool use_fs_snapshot = false;
  bool ignore_inode = false;
  bool cleanup_cache = false;
  bool no_lock = false;
  bool tunnel_enabled = true;

  bool operator==(const BackupRequest&) const = default;
};

// Builds the job's options from the settings, the job's folders and, when
// the identity names a backend and its key, the cloud policy and tunables
// (each request bounded by the HTTP client's time limit). The tunables
// "client_enforce_keyring_storage" and "client_local_key_rotation_days" are
// also copied into local_config. Never fails, logs nothing.
asio::awaitable<BackupRequest> prepare_backup_request(std::string access_token,
                                                      std::vector<std::string> source_paths,
                                                      std::string repository_password,
                                                      fenlatch_core::http::SharedHttpClient client,
                                                      HostIdentity identity);

// The paths of the user's active backup folders, oldest first. Blocking.
fenlatch_core::Result<std::vector<std::string>> list_active_backup_locations();

}  // namespace snapwright::config
