#include "fenlatch_core/governor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <nlohmann/json.hpp>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::governor {
namespace fs = std::filesystem;

namespace {

fs::path default_flight_record_path() {
  fs::path dir = db::get_db_path_for(db::DbKind::Backup).parent_path();
  if (dir.empty()) dir = "outbox";
  else dir /= "outbox";
  return dir / "emergency_flight_recorder.jsonl";
}

using utils::UniqueFd;
using utils::write_all;

// Moves a full record aside to "<file>.1" so that the next line starts a new
// file; at most two files' worth of records is ever kept.
Status rotate_when_full(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (static_cast<std::uint64_t>(st.st_size) < FLIGHT_RECORD_ROTATE_BYTES) return {};
  const fs::path rotated = path.string() + ".1";
  if (::rename(path.c_str(), rotated.c_str()) != 0) {
    const int e = errno;
    return Error("Failed to rotate emergency flight outbox file: " + os_error_text(e), e);
  }
  return {};
}

}  // namespace

const char* mode_label(OperationalMode mode) {
  switch (mode) {
    case OperationalMode::EmergencyForensics:
      return "\U0001F6A8 Emergency Forensics (500ms Flight Recorder)";
    case OperationalMode::WhileWatching:
      return "\U0001F441\uFE0F While Watching (1s Active Presence)";
    case OperationalMode::AcBackground:
      return "\U0001F4BB AC Background Ingestion (1s Wall Power)";
    case OperationalMode::BatteryEco:
      return "\U0001F50B Battery Eco Ingestion (15s Deep C-States)";
  }
  return "unknown mode";
}

TelemetryGovernor::TelemetryGovernor() : TelemetryGovernor(default_flight_record_path()) {}

TelemetryGovernor::TelemetryGovernor(fs::path path)
    : flight_record_path(std::move(path)), mode_since_(Clock::now()) {}

TelemetryGovernor::Clock::time_point TelemetryGovernor::now() const { return clock_ ? clock_() : Clock::now(); }

void TelemetryGovernor::set_clock_for_test(std::function<Clock::time_point()> clock) {
  clock_ = std::move(clock);
  mode_since_ = now();
}

void TelemetryGovernor::record_presence_ping() { last_presence_at = now(); }

ModeEvaluation TelemetryGovernor::evaluate_mode(bool is_plugged_in, std::optional<std::uint32_t> battery_level_pct,
                                                std::optional<double> temperature_c, double ram_usage_pct,
                                                double cpu_usage_pct) {
  // Leaving the emergency takes clearly lower readings than entering it, so a
  // machine hovering at the threshold does not flap between modes.
  const bool staying = current_mode_ == OperationalMode::EmergencyForensics;
  const double cpu_limit = staying ? cpu_stay_pct : cpu_enter_pct;
  const double ram_limit = staying ? ram_stay_pct : ram_enter_pct;
  const double temp_limit = staying ? temp_stay_c : temp_enter_c;
  const bool overloaded = cpu_usage_pct >= cpu_limit || ram_usage_pct >= ram_limit ||
                          (temperature_c.has_value() && *temperature_c >= temp_limit);
  const bool battery_critical =
      battery_level_pct.has_value() && !is_plugged_in && *battery_level_pct <= battery_critical_pct;

  OperationalMode next;
  if (overloaded || battery_critical) {
    next = OperationalMode::EmergencyForensics;
  } else {
    next = is_plugged_in ? OperationalMode::AcBackground : OperationalMode::BatteryEco;
    // A ping exactly one window old no longer counts; one the clock places in
    // the future has a negative age and counts as just received.
    if (last_presence_at && now() - *last_presence_at < presence_window) next = OperationalMode::WhileWatching;
  }

  if (next == current_mode_) return {next, false};
  current_mode_ = next;
  mode_since_ = now();
  return {next, true};
}

std::chrono::milliseconds TelemetryGovernor::sampling_interval(OperationalMode mode) const {
  using std::chrono::milliseconds;
  switch (mode) {
    case OperationalMode::EmergencyForensics:
      return milliseconds(500);
    case OperationalMode::WhileWatching:
      return while_watching_interval.value_or(milliseconds(1000));
    case OperationalMode::AcBackground:
      return ac_background_interval.value_or(milliseconds(1000));
    case OperationalMode::BatteryEco:
      return battery_eco_interval.value_or(milliseconds(15000));
  }
  return milliseconds(1000);
}

Status TelemetryGovernor::flush_emergency_flight_record(const nlohmann::json& record) {
  if (flight_record_path.has_parent_path()) {
    // A failure here shows up as the open's error below.
    std::error_code ec;
    fs::create_directories(flight_record_path.parent_path(), ec);
  }
  if (auto rotated = rotate_when_full(flight_record_path); !rotated) return rotated;

  int raw;
  do {
    raw = ::open(flight_record_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int e = errno;
    return Error("Failed to open emergency flight outbox file: " + os_error_text(e), e);
  }
  const UniqueFd fd(raw);

  // Invalid UTF-8 inside a text becomes U+FFFD rather than losing the record.
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  if (const int e = write_all(fd.get(), line); e != 0) {
    return Error("Failed to write emergency flight record: " + os_error_text(e), e);
  }
  return {};
}

}  // namespace fenlatch_core::governor
