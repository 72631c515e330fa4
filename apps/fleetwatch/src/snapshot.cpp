#include "snapshot.hpp"

#include <cmath>
#include <ctime>

namespace fleetwatch {

namespace {

template <class J, class T>
J optional_value(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J>
J finite_json(double v) {
  return std::isfinite(v) ? J(v) : J(nullptr);
}

// Both JSON forms list the same fields; only the container differs (an
// ordered one keeps this order, the plain one sorts its keys).
template <class J>
J snapshot_json(const NodeTelemetrySnapshot& s) {
  J drives = J::array();
  for (const auto& d : s.drives) {
    J drive = J::object();
    drive["mount_point"] = d.mount_point;
    drive["file_system"] = d.file_system;
    drive["total_bytes"] = d.total_bytes;
    drive["used_bytes"] = d.used_bytes;
    drive["free_bytes"] = d.free_bytes;
    drive["is_removable"] = d.is_removable;
    drives.push_back(std::move(drive));
  }
  J j = J::object();
  j["node_id"] = s.node_id;
  j["tenant_id"] = s.tenant_id;
  j["hostname"] = s.hostname;
  j["display_name"] = s.display_name;
  j["platform"] = s.platform;
  j["os_version"] = s.os_version;
  j["agent_version"] = s.agent_version;
  j["cpu_cores"] = s.cpu_cores;
  j["cpu_usage_pct"] = finite_json<J>(s.cpu_usage_pct);
  j["ram_used_bytes"] = s.ram_used_bytes;
  j["ram_total_bytes"] = s.ram_total_bytes;
  j["disk_used_bytes"] = s.disk_used_bytes;
  j["disk_total_bytes"] = s.disk_total_bytes;
  j["hdd_count"] = s.hdd_count;
  j["drives"] = std::move(drives);
  j["local_ip"] = s.local_ip;
  j["public_ip"] = s.public_ip;
  j["disk_read_bytes_sec"] = s.disk_read_bytes_sec;
  j["disk_write_bytes_sec"] = s.disk_write_bytes_sec;
  j["net_recv_bytes_sec"] = s.net_recv_bytes_sec;
  j["net_sent_bytes_sec"] = s.net_sent_bytes_sec;
  j["temperature_c"] = s.temperature_c && std::isfinite(*s.temperature_c) ? J(*s.temperature_c) : J(nullptr);
  j["performance_limit_pct"] = optional_value<J>(s.performance_limit_pct);
  j["uptime_seconds"] = s.uptime_seconds;
  j["daemon_uptime_seconds"] = optional_value<J>(s.daemon_uptime_seconds);
  if (s.micro_engine_runtimes) {
    J map = J::object();
    for (const auto& [name, secs] : *s.micro_engine_runtimes) map[name] = secs;
    j["micro_engine_runtimes"] = std::move(map);
  } else {
    j["micro_engine_runtimes"] = nullptr;
  }
  j["is_plugged_in"] = optional_value<J>(s.is_plugged_in);
  j["battery_level_pct"] = optional_value<J>(s.battery_level_pct);
  j["power_source_state"] = optional_value<J>(s.power_source_state);
  j["status"] = s.status;
  j["last_seen_timestamp_secs"] = s.last_seen_timestamp_secs;
  return j;
}

}  // namespace

std::string snapshot_json_text(const NodeTelemetrySnapshot& s) {
  // Texts from the host (mount points, labels) may hold bytes that are not
  // UTF-8; they are replaced rather than losing the record.
  return snapshot_json<nlohmann::ordered_json>(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json snapshot_json_value(const NodeTelemetrySnapshot& s) { return snapshot_json<nlohmann::json>(s); }

nlohmann::json finite_or_null(double v) { return finite_json<nlohmann::json>(v); }

nlohmann::json finite_or_null(const std::optional<double>& v) {
  return v ? finite_json<nlohmann::json>(*v) : nlohmann::json(nullptr);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto ns = ns_total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  if (ns != 0) {
    char frac[16];
    if (ns % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1'000'000));
    } else if (ns % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1'000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

}  // namespace fleetwatch
