// A "pmset -g batt" report as the host prints it: any text reads as one of
// the two power sources, with a level only when a line gave one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenlatch_core/power.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace power = fenlatch_core::power;
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  const auto status = power::parse_pmset_report(report);
  if (status.power_source_state != power::AC_POWER && status.power_source_state != power::BATTERY_POWER)
    std::abort();
  if (status.battery_level_pct && report.find('%') == std::string_view::npos) std::abort();
  return 0;
}
