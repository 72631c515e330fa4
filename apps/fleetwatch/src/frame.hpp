#pragma once
// The binary forms the bus carries: one disk's history record, and the
// telemetry frame that packs a whole record for the key-value bucket and the
// per-node subject.

#include <cstdint>
#include <optional>
#include <string>

#include "snapshot.hpp"

namespace fleetwatch {

struct DiskHistoryRecord {
  std::string node_id;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::string serial_number;
  bool is_removable = false;
  std::optional<std::int32_t> wear_life_pct;
  std::optional<std::int32_t> temperature_c;
  std::optional<std::int32_t> unsafe_shutdowns;
  std::optional<std::uint64_t> bytes_read_reported;
  std::optional<std::uint64_t> bytes_written_reported;

  // Fields in tag order; defaults left out, the optional ones written
  // whenever present.
  std::string encode() const;
};

// The frame of one record; sized first, so the buffer is allocated once.
std::string encode_telemetry_frame(const NodeTelemetrySnapshot& s);

}  // namespace fleetwatch
