#pragma once
// The telemetry agent's record of the machine at one moment, and the JSON
// texts made from it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fleetwatch {

inline constexpr const char* AGENT_VERSION = "0.1.0";

struct DriveInfo {
  std::string mount_point;
  std::string file_system;
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool is_removable = false;
};

// Heartbeat id to uptime in whole seconds. Ordered, so that every text made
// from it is the same for the same uptimes.
using EngineUptimes = std::map<std::string, std::uint64_t>;

struct NodeTelemetrySnapshot {
  std::string node_id;
  std::string tenant_id;
  std::string hostname;
  std::string display_name;
  std::string platform;
  std::string os_version;
  std::string agent_version = AGENT_VERSION;
  std::uint32_t cpu_cores = 0;
  double cpu_usage_pct = 0;
  std::uint64_t ram_used_bytes = 0;
  std::uint64_t ram_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint32_t hdd_count = 0;
  std::vector<DriveInfo> drives;
  std::string local_ip;
  std::string public_ip;
  std::uint64_t disk_read_bytes_sec = 0;
  std::uint64_t disk_write_bytes_sec = 0;
  std::uint64_t net_recv_bytes_sec = 0;
  std::uint64_t net_sent_bytes_sec = 0;
  std::optional<double> temperature_c;
  std::optional<std::uint32_t> performance_limit_pct;
  std::uint64_t uptime_seconds = 0;
  std::optional<std::uint64_t> daemon_uptime_seconds;
  std::optional<EngineUptimes> micro_engine_runtimes;
  std::optional<bool> is_plugged_in;
  std::optional<std::uint32_t> battery_level_pct;
  std::optional<std::string> power_source_state;
  std::string status = "running";
  std::uint64_t last_seen_timestamp_secs = 0;
};

// The record's JSON text for the local database: compact, fields in the
// record's own order.
std::string snapshot_json_text(const NodeTelemetrySnapshot& s);
// The same record as a JSON value whose keys sort alphabetically when
// written, for the cloud and the flight record.
nlohmann::json snapshot_json_value(const NodeTelemetrySnapshot& s);

// A number, or null when it is not finite.
nlohmann::json finite_or_null(double v);
nlohmann::json finite_or_null(const std::optional<double>& v);

// UTC time as RFC 3339 text with the zero offset written "+00:00" and a
// fraction of 3, 6 or 9 digits, the fewest that show the time exactly (none
// on a whole second).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace fleetwatch
