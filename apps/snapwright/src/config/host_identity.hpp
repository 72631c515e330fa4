#pragma once
// Who this node is and the backup worker's small pieces of local state: the
// identity the desktop app stored, the agent's session token, one
// local_config write, the installation's security token, a writability check
// of a folder and the UTC time text that every cloud row carries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"
#include "fenlatch_core/security_token.hpp"
#include "fenlatch_core/sqlite.hpp"

namespace snapwright::config {

// The node's identity as the desktop app keeps it in local_config; each text
// is empty when its key is missing or unreadable.
struct HostIdentity {
  std::string node_id;
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string device_pet_name;
  std::string restic_host_identity;

  bool operator==(const HostIdentity&) const = default;
};

// Reads the five keys on one connection to the Backup database; all empty
// when it cannot be opened. Never fails, logs nothing. Blocking.
HostIdentity resolve_host_identity();

// local_config "session_token", unchanged, when present and not blank.
// Blocking.
std::optional<std::string> read_session_token();

// INSERT OR REPLACE INTO local_config on the caller's connection: the number
// of rows changed, or the database error for the caller to judge.
fenlatch_core::Result<std::int64_t> set_local_config(fenlatch_core::db::Connection& conn, std::string_view key,
                                                     std::string_view value);

using fenlatch_core::utils::get_or_create_security_token;

// How the probe files of check_storage_path_health begin; each probe adds a
// fresh unguessable part to it.
inline constexpr const char* HEALTH_CHECK_FILE = ".fenlatch_health_check_temp";

// Success when `path` is a folder (links followed) in which a file can be
// created; else "Directory does not exist", "Path is not a directory" or
// "Failed to create diagnostic file: <system error>". The probe is a new file
// of its own, created exclusively and removed again: nothing already in the
// folder (a link, a hard link to a file elsewhere) is ever opened or written.
fenlatch_core::Status check_storage_path_health(const std::filesystem::path& path);

// "YYYY-MM-DDTHH:MM:SSZ" (more year digits after 9999) of whole Unix seconds.
std::string format_epoch_utc_timestamp(std::uint64_t seconds);

// The current time in whole Unix seconds, 0 when the clock reads before 1970.
std::uint64_t now_unix_seconds();

}  // namespace snapwright::config
