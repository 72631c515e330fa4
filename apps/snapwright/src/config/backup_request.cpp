#include "config/backup_request.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <span>

#include "config/settings.hpp"
#include "config/vault_context.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/json_values.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::config {

namespace {

using nlohmann::json;
namespace db = fenlatch_core::db;
namespace http = fenlatch_core::http;
namespace supabase = fenlatch_core::supabase;
namespace lenient = fenlatch_core::lenient;

constexpr const char* POLICY_COLUMNS[] = {
    "default_concurrency",
    "concurrency_allow_override",
    "default_bandwidth_limit_mbps",
    "bandwidth_limit_mbps_allow_override",
    "bandwidth_limit_silent_clamping",
    "default_s3_connections",
    "s3_connections_allow_override",
    "default_s3_pack_size_mb",
    "s3_pack_size_mb_allow_override",
    "default_compression_level",
    "compression_level_allow_override",
    "default_exclude_caches",
    "exclude_caches_allow_override",
    "default_use_fs_snapshot",
    "use_fs_snapshot_allow_override",
    "default_ignore_inode",
    "ignore_inode_allow_override",
    "default_cleanup_cache",
    "cleanup_cache_allow_override",
    "default_exclude_larger_than_mb",
    "exclude_larger_than_mb_allow_override",
    "default_no_lock",
    "no_lock_allow_override",
    "default_exclude_patterns",
    "default_exclude_patterns_macos",
};

constexpr const char* TUNABLE_COLUMNS[] = {
    "default_stuck_request_timeout_sec",
    "stuck_request_timeout_sec_allow_override",
    "loopback_tunnel_enabled",
    "loopback_tunnel_port",
    "loopback_tunnel_bandwidth_limit_kbps",
    "client_enforce_keyring_storage",
    "client_local_key_rotation_days",
};

// The fleet policy; each member holds its fallback until a row says more.
struct Policy {
  std::optional<std::uint64_t> concurrency;
  bool concurrency_override = true;
  std::optional<double> bandwidth_limit_mbps;
  bool bandwidth_override = true;
  bool bandwidth_silent_clamping = true;
  std::optional<std::uint64_t> s3_connections;
  bool s3_connections_override = true;
  std::optional<std::uint64_t> s3_pack_size;
  bool s3_pack_size_override = true;
  std::optional<std::string> compression_level;
  bool compression_override = true;
  std::optional<bool> exclude_caches;
  bool exclude_caches_override = true;
  bool use_fs_snapshot = false;
  bool use_fs_snapshot_override = true;
  bool ignore_inode = false;
  bool ignore_inode_override = true;
  bool cleanup_cache = false;
  bool cleanup_cache_override = true;
  std::uint64_t exclude_larger_than = 0;
  bool exclude_larger_than_override = true;
  bool no_lock = true;
  bool no_lock_override = true;
  std::vector<std::string> exclude_patterns;
};

struct Tunables {
  std::uint64_t stuck_request_timeout = 300;
  bool stuck_request_timeout_override = true;
  bool tunnel_enabled = true;
  std::uint16_t tunnel_port = DEFAULT_TUNNEL_PORT;
  std::uint64_t tunnel_bandwidth_limit_kbps = 0;
  std::optional<bool> enforce_keyring_storage;
  std::optional<std::int64_t> key_rotation_days;
};

// Column readers: a missing column or one of another JSON type leaves the
// target as it is.
class Row {
 public:
  explicit Row(const json& row) : row_(row) {}

  const json* find(const char* key) const { return lenient::member(row_, key); }
  void read(const char* key, bool& out) const {
    if (const json* v = find(key); v && v->is_boolean()) out = v->get<bool>();
  }
  void read(const char* key, std::optional<bool>& out) const {
    if (const json* v = find(key); v && v->is_boolean()) out = v->get<bool>();
  }
  void read(const char* key, std::uint64_t& out) const {
    if (auto u = lenient::as_unsigned(find(key))) out = *u;
  }
  void read(const char* key, std::optional<std::uint64_t>& out) const {
    if (auto u = lenient::as_unsigned(find(key))) out = *u;
  }
  void read(const char* key, std::optional<double>& out) const {
    if (const json* v = find(key); v && v->is_number()) out = v->get<double>();
  }
  void read(const char* key, std::optional<std::string>& out) const {
    if (auto text = lenient::string_member(row_, key)) out = std::move(text);
  }
  void read(const char* key, std::optional<std::int64_t>& out) const {
    if (auto i = lenient::as_signed(find(key))) out = *i;
  }
  void append_strings(const char* key, std::vector<std::string>& out) const {
    const json* v = find(key);
    if (v == nullptr || !v->is_array()) return;
    for (const auto& item : *v) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }

 private:
  const json& row_;
};

Policy read_policy(const json& object) {
  const Row r(object);
  Policy p;
  r.read("default_concurrency", p.concurrency);
  r.read("concurrency_allow_override", p.concurrency_override);
  r.read("default_bandwidth_limit_mbps", p.bandwidth_limit_mbps);
  r.read("bandwidth_limit_mbps_allow_override", p.bandwidth_override);
  r.read("bandwidth_limit_silent_clamping", p.bandwidth_silent_clamping);
  r.read("default_s3_connections", p.s3_connections);
  r.read("s3_connections_allow_override", p.s3_connections_override);
  r.read("default_s3_pack_size_mb", p.s3_pack_size);
  r.read("s3_pack_size_mb_allow_override", p.s3_pack_size_override);
  r.read("default_compression_level", p.compression_level);
  r.read("compression_level_allow_override", p.compression_override);
  r.read("default_exclude_caches", p.exclude_caches);
  r.read("exclude_caches_allow_override", p.exclude_caches_override);
  r.read("default_use_fs_snapshot", p.use_fs_snapshot);
  r.read("use_fs_snapshot_allow_override", p.use_fs_snapshot_override);
  r.read("default_ignore_inode", p.ignore_inode);
  r.read("ignore_inode_allow_override", p.ignore_inode_override);
  r.read("default_cleanup_cache", p.cleanup_cache);
  r.read("cleanup_cache_allow_override", p.cleanup_cache_override);
  r.read("default_exclude_larger_than_mb", p.exclude_larger_than);
  r.read("exclude_larger_than_mb_allow_override", p.exclude_larger_than_override);
  r.read("default_no_lock", p.no_lock);
  r.read("no_lock_allow_override", p.no_lock_override);
  r.append_strings("default_exclude_patterns", p.exclude_patterns);
  r.append_strings("default_exclude_patterns_macos", p.exclude_patterns);
  return p;
}

Tunables read_tunables(const json& object) {
  const Row r(object);
  Tunables t;
  r.read("default_stuck_request_timeout_sec", t.stuck_request_timeout);
  r.read("stuck_request_timeout_sec_allow_override", t.stuck_request_timeout_override);
  r.read("loopback_tunnel_enabled", t.tunnel_enabled);
  // A port outside 0-65535 is a wrong value, not one to wrap into some
  // other port that may belong to another program.
  if (auto port = lenient::as_unsigned(r.find("loopback_tunnel_port")); port && *port <= 65535) {
    t.tunnel_port = static_cast<std::uint16_t>(*port);
  }
  r.read("loopback_tunnel_bandwidth_limit_kbps", t.tunnel_bandwidth_limit_kbps);
  r.read("client_enforce_keyring_storage", t.enforce_keyring_storage);
  r.read("client_local_key_rotation_days", t.key_rotation_days);
  return t;
}

std::string select_query(std::span<const char* const> columns) {
  std::string list;
  for (const char* c : columns) {
    if (!list.empty()) list += ',';
    list += c;
  }
  return supabase::query_param("select", list);
}

// The first row of a 2xx answer when it is an object.
const json* first_object(const fenlatch_core::Result<json>& answer) {
  const json* row = lenient::first_row(answer);
  return row != nullptr && row->is_object() ? row : nullptr;
}

// The job's settings, and whether one of its folders asks for file-system
// snapshots (an active location with vss_enabled 1).
struct LocalPart {
  BackupSettings settings;
  bool snapshot_flag = false;
};

LocalPart read_local_part(const std::vector<std::string>& source_paths) {
  LocalPart out{BackupSettings::defaults(), false};
  if (auto conn = db::get_db_connection_for(db::DbKind::Backup)) out.settings = load_backup_settings(*conn);
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return out;
  for (const auto& path : source_paths) {
    const std::string wanted = normalize_protected_path(path);
    auto stmt = conn->prepare_cached("SELECT path, COALESCE(vss_enabled, 0) FROM backup_locations WHERE status = 'active'");
    if (!stmt) continue;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_INTEGER) continue;
      const std::int64_t flag = stmt->column_int64(1);
      if (flag < std::numeric_limits<std::int32_t>::min() || flag > std::numeric_limits<std::int32_t>::max()) continue;
      if (flag == 1 && normalize_protected_path(stmt->column_bytes(0)) == wanted) out.snapshot_flag = true;
    }
  }
  return out;
}

void store_tunables(const Tunables& t) {
  if (!t.enforce_keyring_storage && !t.key_rotation_days) return;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  if (t.enforce_keyring_storage) {
    (void)set_local_config(*conn, "client_enforce_keyring_storage", *t.enforce_keyring_storage ? "true" : "false");
  }
  if (t.key_rotation_days) {
    (void)set_local_config(*conn, "client_local_key_rotation_days", std::to_string(*t.key_rotation_days));
  }
}

BackupRequest merge(const BackupSettings& s, bool snapshot_flag, const std::string& job_password,
                    const Policy& p, const Tunables& t) {
  BackupRequest r;
  r.bandwidth_limit_mbps = s.bandwidth_limit_mbps;
  r.compression_level = s.compression_level;
  r.exclude_patterns = s.exclude_patterns;
  r.work_hours_start = s.work_hours_start;
  r.work_hours_end = s.work_hours_end;
  r.cloud_mirror_path = s.cloud_mirror_path;
  r.repository_password = s.vault_password ? *s.vault_password : job_password;
  r.policy_exclude_patterns = p.exclude_patterns;
  r.bandwidth = s.bandwidth;
  r.concurrency = s.concurrency;
  r.s3_connections = s.s3_connections;
  r.s3_pack_size = s.s3_pack_size;
  r.work_hours_limit = s.work_hours_limit;
  r.off_peak_limit = s.off_peak_limit;
  r.exclude_larger_than = s.exclude_larger_than;
  r.stuck_request_timeout = s.stuck_request_timeout;
  r.tunnel_bandwidth_limit_kbps = t.tunnel_bandwidth_limit_kbps;
  r.tunnel_port = t.tunnel_port;
  r.exclude_caches = s.exclude_caches;
  r.bandwidth_scheduler_enabled = s.bandwidth_scheduler_enabled;
  r.cloud_mirror_enabled = s.cloud_mirror_enabled;
  r.ignore_inode = s.ignore_inode;
  r.cleanup_cache = s.cleanup_cache;
  r.no_lock = s.no_lock;
  r.tunnel_enabled = t.tunnel_enabled;

  // The user's own value wins only where the policy allows it; a value equal
  // to the app's own default counts as "not chosen" and takes the policy's.
  if (p.concurrency && (!p.concurrency_override || r.concurrency == 4)) r.concurrency = *p.concurrency;
  if (!p.bandwidth_override) {
    r.bandwidth_limit_mbps = p.bandwidth_limit_mbps;
  } else if (!p.bandwidth_silent_clamping) {
    if (!r.bandwidth_limit_mbps) r.bandwidth_limit_mbps = p.bandwidth_limit_mbps;
  } else if (p.bandwidth_limit_mbps && *p.bandwidth_limit_mbps > 0 &&
             (!r.bandwidth_limit_mbps || *r.bandwidth_limit_mbps == 0 ||
              *r.bandwidth_limit_mbps > *p.bandwidth_limit_mbps)) {
    r.bandwidth_limit_mbps = p.bandwidth_limit_mbps;
  }
  if (p.s3_connections && (!p.s3_connections_override || r.s3_connections == 5)) r.s3_connections = *p.s3_connections;
  if (p.s3_pack_size && (!p.s3_pack_size_override || r.s3_pack_size == 16)) r.s3_pack_size = *p.s3_pack_size;
  if (p.compression_level && (!p.compression_override || r.compression_level == "auto")) {
    r.compression_level = *p.compression_level;
  }
  if (p.exclude_caches && (!p.exclude_caches_override || r.exclude_caches)) r.exclude_caches = *p.exclude_caches;
  r.use_fs_snapshot = (p.use_fs_snapshot_override && snapshot_flag) ? true : p.use_fs_snapshot;
  r.ignore_inode = (p.ignore_inode_override && s.ignore_inode) ? true : p.ignore_inode;
  r.cleanup_cache = (p.cleanup_cache_override && s.cleanup_cache) ? true : p.cleanup_cache;
  r.exclude_larger_than =
      (p.exclude_larger_than_override && s.exclude_larger_than != 0) ? s.exclude_larger_than : p.exclude_larger_than;
  r.stuck_request_timeout = (t.stuck_request_timeout_override && s.stuck_request_timeout != 300)
                                ? s.stuck_request_timeout
                                : t.stuck_request_timeout;
  r.no_lock = p.no_lock_override ? s.no_lock : p.no_lock;
  return r;
}

}  // namespace

asio::awaitable<BackupRequest> prepare_backup_request(std::string access_token,
                                                      std::vector<std::string> source_paths,
                                                      std::string repository_password, http::SharedHttpClient client,
                                                      HostIdentity identity) {
  auto read_local = [&source_paths] { return read_local_part(source_paths); };
  const LocalPart local = co_await fenlatch_core::runtime::run_blocking(read_local);

  Policy policy;
  Tunables tunables;
  if (!identity.supabase_url.empty() && !identity.supabase_anon_key.empty()) {
    // A blank token is no token: the anon key reads the policy then.
    if (fenlatch_core::utils::trim_unicode(access_token).empty()) access_token.clear();
    auto policy_call = supabase::postgrest_get(client, identity.supabase_url, identity.supabase_anon_key,
                                               access_token, "restic_flags", select_query(POLICY_COLUMNS));
    const auto policy_rows = co_await std::move(policy_call);
    if (const json* row = first_object(policy_rows)) policy = read_policy(*row);

    auto tunables_call = supabase::postgrest_get(client, identity.supabase_url, identity.supabase_anon_key,
                                                 access_token, "fenlatch_agent_tunables", select_query(TUNABLE_COLUMNS));
    const auto tunable_rows = co_await std::move(tunables_call);
    if (const json* row = first_object(tunable_rows)) {
      tunables = read_tunables(*row);
      auto store = [&tunables] { store_tunables(tunables); };
      co_await fenlatch_core::runtime::run_blocking(store);
    }
  }
  co_return merge(local.settings, local.snapshot_flag, repository_password, policy, tunables);
}

fenlatch_core::Result<std::vector<std::string>> list_active_backup_locations() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return conn.error();
  auto stmt = conn->prepare_cached("SELECT path FROM backup_locations WHERE status = 'active' ORDER BY created_at ASC");
  if (!stmt) return stmt.error();
  std::vector<std::string> paths;
  while (true) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    if (stmt->column_type(0) != SQLITE_TEXT) {
      return fenlatch_core::Error("Invalid column type at index 0 of backup_locations.path: not text");
    }
    paths.push_back(stmt->column_bytes(0));
  }
  return paths;
}

}  // namespace snapwright::config
