#include "frame.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fenlatch_core/proto.hpp"

namespace fleetwatch {

namespace proto = fenlatch_core::proto;

namespace {

std::size_t key_size(std::uint32_t tag) { return proto::Writer::varint_size(static_cast<std::uint64_t>(tag) << 3); }
std::size_t varint_field(std::uint32_t tag, std::uint64_t v) {
  return v == 0 ? 0 : key_size(tag) + proto::Writer::varint_size(v);
}
std::size_t text_field(std::uint32_t tag, std::size_t len) {
  return len == 0 ? 0 : key_size(tag) + proto::Writer::varint_size(len) + len;
}
std::size_t nested_field(std::uint32_t tag, std::size_t len) {
  return key_size(tag) + proto::Writer::varint_size(len) + len;
}

DiskHistoryRecord drive_record(const DriveInfo& d) {
  DiskHistoryRecord r;
  r.node_id = d.mount_point;
  r.bytes_read = d.total_bytes;
  r.bytes_written = d.used_bytes;
  r.serial_number = d.file_system;
  r.is_removable = d.is_removable;
  return r;
}

std::string engine_entry(const std::string& name, std::uint64_t secs) {
  proto::Writer w;
  w.string(1, name);
  w.uint64(2, secs);
  return std::move(w).take();
}

}  // namespace

std::string DiskHistoryRecord::encode() const {
  proto::Writer w;
  w.string(1, node_id);
  w.uint64(2, bytes_read);
  w.uint64(3, bytes_written);
  w.string(4, serial_number);
  w.boolean(5, is_removable);
  if (wear_life_pct) w.int32_always(6, *wear_life_pct);
  if (temperature_c) w.int32_always(7, *temperature_c);
  if (unsafe_shutdowns) w.int32_always(8, *unsafe_shutdowns);
  if (bytes_read_reported) w.uint64_always(9, *bytes_read_reported);
  if (bytes_written_reported) w.uint64_always(10, *bytes_written_reported);
  return std::move(w).take();
}

std::string encode_telemetry_frame(const NodeTelemetrySnapshot& s) {
  // Nested messages first: their lengths are part of the frame's size.
  std::vector<std::string> drives;
  drives.reserve(s.drives.size());
  for (const auto& d : s.drives) drives.push_back(drive_record(d).encode());
  std::vector<std::string> engines;
  if (s.micro_engine_runtimes) {
    for (const auto& [name, secs] : *s.micro_engine_runtimes) engines.push_back(engine_entry(name, secs));
  }
  const float cpu = static_cast<float>(s.cpu_usage_pct);
  constexpr std::uint64_t STATUS_RUNNING = 1;

  std::size_t size = text_field(1, s.node_id.size()) + varint_field(2, STATUS_RUNNING) +
                     (cpu != 0.0f ? key_size(3) + 4 : 0) + varint_field(4, s.ram_used_bytes) +
                     varint_field(5, s.ram_total_bytes) + varint_field(6, s.disk_read_bytes_sec) +
                     varint_field(7, s.disk_write_bytes_sec) + varint_field(8, s.net_recv_bytes_sec) +
                     varint_field(9, s.net_sent_bytes_sec) + varint_field(10, s.last_seen_timestamp_secs);
  for (const auto& d : drives) size += nested_field(11, d.size());
  if (s.temperature_c) size += key_size(12) + 4;
  for (const auto& e : engines) size += nested_field(14, e.size());
  size += text_field(15, s.local_ip.size()) + text_field(16, s.tenant_id.size()) +
          text_field(17, s.hostname.size()) + text_field(18, s.display_name.size()) +
          text_field(19, s.platform.size()) + text_field(20, s.os_version.size()) +
          text_field(21, s.agent_version.size()) + varint_field(22, s.cpu_cores) +
          varint_field(23, s.disk_used_bytes) + varint_field(24, s.disk_total_bytes) +
          varint_field(25, s.hdd_count) + text_field(26, s.public_ip.size()) + varint_field(28, s.uptime_seconds);
  if (s.daemon_uptime_seconds) size += key_size(29) + proto::Writer::varint_size(*s.daemon_uptime_seconds);
  if (s.is_plugged_in) size += key_size(30) + 1;
  if (s.battery_level_pct) size += key_size(31) + proto::Writer::varint_size(*s.battery_level_pct);
  if (s.power_source_state) {
    size += key_size(32) + proto::Writer::varint_size(s.power_source_state->size()) + s.power_source_state->size();
  }

  proto::Writer w;
  w.reserve(size);
  w.string(1, s.node_id);
  w.uint64(2, STATUS_RUNNING);
  w.float_(3, cpu);
  w.uint64(4, s.ram_used_bytes);
  w.uint64(5, s.ram_total_bytes);
  w.uint64(6, s.disk_read_bytes_sec);
  w.uint64(7, s.disk_write_bytes_sec);
  w.uint64(8, s.net_recv_bytes_sec);
  w.uint64(9, s.net_sent_bytes_sec);
  w.uint64(10, s.last_seen_timestamp_secs);
  for (const auto& d : drives) w.message(11, d);
  if (s.temperature_c) w.float_always(12, static_cast<float>(*s.temperature_c));
  for (const auto& e : engines) w.message(14, e);
  w.string(15, s.local_ip);
  w.string(16, s.tenant_id);
  w.string(17, s.hostname);
  w.string(18, s.display_name);
  w.string(19, s.platform);
  w.string(20, s.os_version);
  w.string(21, s.agent_version);
  w.uint32(22, s.cpu_cores);
  w.uint64(23, s.disk_used_bytes);
  w.uint64(24, s.disk_total_bytes);
  w.uint32(25, s.hdd_count);
  w.string(26, s.public_ip);
  w.uint64(28, s.uptime_seconds);
  if (s.daemon_uptime_seconds) w.uint64_always(29, *s.daemon_uptime_seconds);
  if (s.is_plugged_in) w.uint64_always(30, *s.is_plugged_in ? 1 : 0);
  if (s.battery_level_pct) w.uint64_always(31, *s.battery_level_pct);
  if (s.power_source_state) w.string_always(32, *s.power_source_state);
  // A size that disagrees with what was written is a bug in this file.
  if (w.data().size() != size) {
    std::fprintf(stderr, "fatal: telemetry frame of %zu bytes, sized as %zu\n", w.data().size(), size);
    std::abort();
  }
  return std::move(w).take();
}

}  // namespace fleetwatch
