#pragma once
// Chooses how fast the telemetry agent samples the host: an emergency mode
// with a local flight record when the machine is overloaded, overheating or
// about to run out of battery, a fast mode while somebody watches, a fast
// mode on mains power and a slow one on battery. Not synchronised: its owner
// keeps it under one lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::governor {

enum class OperationalMode : std::uint8_t {
  EmergencyForensics = 0,
  WhileWatching = 1,
  AcBackground = 2,
  BatteryEco = 3,
};

// The mode's label for log lines.
const char* mode_label(OperationalMode mode);

struct ModeEvaluation {
  OperationalMode mode;
  bool changed;
};

// Past this size the flight record moves aside to "<file>.1" (replacing an
// older one) and a new file begins, so an overload that lasts for days cannot
// fill the disk.
inline constexpr std::uint64_t FLIGHT_RECORD_ROTATE_BYTES = 8ull * 1024 * 1024;

class TelemetryGovernor {
 public:
  using Clock = std::chrono::steady_clock;

  // Thresholds, intervals and the flight-record path at their defaults; the
  // mode starts as AcBackground whatever the power state.
  TelemetryGovernor();
  // The same with the flight record kept elsewhere.
  explicit TelemetryGovernor(std::filesystem::path flight_record_path);

  // Picks the mode for this sample and records it; `changed` when it differs
  // from the previous one.
  ModeEvaluation evaluate_mode(bool is_plugged_in, std::optional<std::uint32_t> battery_level_pct,
                               std::optional<double> temperature_c, double ram_usage_pct,
                               double cpu_usage_pct);

  // Appends the record as one compact JSON line to flight_record_path.
  Status flush_emergency_flight_record(const nlohmann::json& record);

  // Somebody is watching this machine's telemetry now.
  void record_presence_ping();

  // How long to wait before the next sample in this mode.
  std::chrono::milliseconds sampling_interval(OperationalMode mode) const;

  OperationalMode current_mode() const { return current_mode_; }
  Clock::time_point mode_since() const { return mode_since_; }

  void set_clock_for_test(std::function<Clock::time_point()> clock);

  // Settings the telemetry agent may replace.
  std::filesystem::path flight_record_path;
  Clock::duration presence_window = std::chrono::seconds(10);
  std::optional<Clock::time_point> last_presence_at;
  std::optional<std::chrono::milliseconds> ac_background_interval;
  std::optional<std::chrono::milliseconds> battery_eco_interval;
  std::optional<std::chrono::milliseconds> while_watching_interval;
  double temp_enter_c = 90.0;
  double temp_stay_c = 85.0;
  double ram_enter_pct = 95.0;
  double ram_stay_pct = 90.0;
  double cpu_enter_pct = 95.0;
  double cpu_stay_pct = 90.0;
  std::uint32_t battery_critical_pct = 3;

 private:
  Clock::time_point now() const;

  std::function<Clock::time_point()> clock_;
  Clock::time_point mode_since_;
  OperationalMode current_mode_ = OperationalMode::AcBackground;
};

}  // namespace fenlatch_core::governor
