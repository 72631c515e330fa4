#pragma once
// Reads the few figures the suite keeps from a smartctl text report: life
// counters, temperature, wear, identity. Understands the NVMe layout (data
// units of 512,000 bytes, "Temperature:", "Percentage Used:") and the ATA one
// (logical blocks of 512 bytes, the attribute table's temperature row).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenlatch_core::telemetry {

// Every field is absent unless a line of the report supplied it.
struct SmartLogMetrics {
  std::optional<std::uint64_t> bytes_read;
  std::optional<std::uint64_t> bytes_written;
  std::optional<std::uint64_t> power_on_hours;
  std::optional<std::uint64_t> power_cycles;
  std::optional<std::string> serial_number;
  std::optional<std::string> model;
  std::optional<std::int32_t> temperature_c;
  // 100 minus the reported percentage used, never below 0.
  std::optional<std::int32_t> wear_life_pct;
  std::optional<std::int32_t> unsafe_shutdowns;

  bool operator==(const SmartLogMetrics&) const = default;
};

// Pure and total: lines it does not know, or whose value does not parse, are
// skipped; when several lines give the same field the last value wins.
SmartLogMetrics parse_smart_log_metrics(std::string_view report);

}  // namespace fenlatch_core::telemetry
