#include "sampler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "fenlatch_core/utils.hpp"
#include "log.hpp"

namespace fleetwatch {

namespace host = fenlatch_core::host;
namespace utils = fenlatch_core::utils;

namespace {

double clamp_pct(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 100.0) : 0.0; }

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

std::string fact_or_unknown(const std::optional<std::string>& v) {
  return v && !v->empty() ? *v : std::string("unknown");
}

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

std::uint64_t RateFilter::update(std::uint64_t counter, double dt) {
  if (dt > 0.1) {
    if (has_previous_) {
      const double delta = counter >= previous_ ? static_cast<double>(counter - previous_) : 0.0;
      smoothed_ = WEIGHT * (delta / dt) + (1.0 - WEIGHT) * smoothed_;
    }
    has_previous_ = true;
    previous_ = counter;
  }
  return smoothed_ > 0 ? static_cast<std::uint64_t>(smoothed_) : 0;
}

std::optional<double> processor_temperature(const std::vector<host::Sensor>& sensors) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& sensor : sensors) {
    if (!sensor.celsius) continue;
    const double t = *sensor.celsius;
    if (!(t > 0.0 && t < 125.0)) continue;
    const std::string label = utils::lowercase_for_match(sensor.label);
    // Calibration, battery and flash sensors say nothing about the processor
    // even when their names mention it.
    if (contains_any(label, {"tcal", "tdev", "battery", "nand", "gas gauge"})) continue;
    if (!contains_any(label, {"tdie", "cpu", "soc", "core", "die"})) continue;
    sum += t;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

StaticFacts StaticFacts::from(const host::HostFacts& facts) {
  return StaticFacts{fact_or_unknown(facts.hostname), fact_or_unknown(facts.os_name),
                     fact_or_unknown(facts.os_version)};
}

HostSampler::HostSampler(host::HostReader& reader, StaticFacts facts, Clock::time_point started,
                         Clock::time_point first_sample_base)
    : reader_(reader), facts_(std::move(facts)), started_(started), previous_sample_(first_sample_base) {}

void HostSampler::refresh_head() {
  reader_.refresh_cpu();
  reader_.refresh_memory();
  reader_.refresh_disks();
}

Sample HostSampler::sample(const RecordIdentity& who, Clock::time_point now,
                           std::chrono::system_clock::time_point wall_now, EngineUptimes uptimes,
                           const fenlatch_core::power::PowerStatus& power) {
  // Elapsed time; a gap too long or too short to measure a rate over starts
  // the filters afresh.
  double dt = std::chrono::duration<double>(now - previous_sample_).count();
  previous_sample_ = now;
  const bool reset = dt > 10.0 || dt < 0.1;
  if (reset) {
    for (RateFilter* f : {&disk_read_, &disk_write_, &net_recv_, &net_sent_}) f->reset();
    dt = 1.0;
  }

  reader_.refresh_cpu();
  reader_.refresh_memory();

  double cpu = clamp_pct(reader_.cpu_usage_pct());
  if (!reset && previous_cpu_ != 0.0) cpu = 0.5 * cpu + 0.5 * previous_cpu_;
  previous_cpu_ = cpu;

  NodeTelemetrySnapshot s;
  s.node_id = who.node_id;
  s.tenant_id = who.tenant_id;
  s.hostname = facts_.hostname;
  s.display_name = who.display_name;
  s.platform = facts_.platform;
  s.os_version = facts_.os_version;
  s.cpu_cores = static_cast<std::uint32_t>(reader_.cpu_count());
  s.cpu_usage_pct = clamp_pct(cpu);
  s.ram_used_bytes = reader_.memory_used_bytes();
  s.ram_total_bytes = reader_.memory_total_bytes();

  const host::ByteTotals disk_io = reader_.process_disk_totals();
  s.disk_read_bytes_sec = disk_read_.update(disk_io.in, dt);
  s.disk_write_bytes_sec = disk_write_.update(disk_io.out, dt);
  const host::ByteTotals net = reader_.network_totals();
  s.net_recv_bytes_sec = net_recv_.update(net.in, dt);
  s.net_sent_bytes_sec = net_sent_.update(net.out, dt);

  reader_.refresh_sensors();
  s.temperature_c = processor_temperature(reader_.sensors());

  for (const auto& disk : reader_.disks()) {
    DriveInfo d;
    d.mount_point = utils::to_utf8_lossy(disk.mount_point);
    d.file_system = utils::to_utf8_lossy(disk.file_system);
    d.total_bytes = disk.total_bytes;
    d.used_bytes = disk.total_bytes > disk.available_bytes ? disk.total_bytes - disk.available_bytes : 0;
    d.free_bytes = disk.available_bytes;
    d.is_removable = disk.is_removable;
    s.disk_total_bytes += d.total_bytes;
    s.disk_used_bytes += d.used_bytes;
    s.drives.push_back(std::move(d));
  }
  s.hdd_count = static_cast<std::uint32_t>(s.drives.size());

  const std::uint64_t own_uptime = whole_seconds(now - started_);
  uptimes["telemetry_service"] = own_uptime;
  uptimes["telemetry"] = own_uptime;
  s.daemon_uptime_seconds = own_uptime;
  s.micro_engine_runtimes = std::move(uptimes);

  s.power_source_state = power.power_source_state;
  s.battery_level_pct = power.battery_level_pct;
  s.is_plugged_in = power.is_plugged_in;

  const auto wall_secs = std::chrono::duration_cast<std::chrono::seconds>(wall_now.time_since_epoch()).count();
  const std::uint64_t unix_now = wall_secs > 0 ? static_cast<std::uint64_t>(wall_secs) : 0;
  const std::uint64_t boot = reader_.boot_time_unix().value_or(unix_now);
  s.uptime_seconds = unix_now > boot ? unix_now - boot : 0;
  s.last_seen_timestamp_secs = unix_now;

  Sample out;
  out.ram_usage_pct = s.ram_total_bytes == 0
                          ? 0.0
                          : static_cast<double>(s.ram_used_bytes) / static_cast<double>(s.ram_total_bytes) * 100.0;
  out.snapshot = std::move(s);
  return out;
}

}  // namespace fleetwatch
