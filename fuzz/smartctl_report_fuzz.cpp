// A smartctl text report of a disk: any text gives the fields its lines
// supply, and the wear figure stays a percentage.
// Seeds: libs/fenlatch-core/tests/data/smartctl

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenlatch_core/smart_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  const auto metrics = fenlatch_core::telemetry::parse_smart_log_metrics(report);
  if (metrics.wear_life_pct && (*metrics.wear_life_pct < 0 || *metrics.wear_life_pct > 100)) std::abort();
  // Pure: the same report reads the same way twice.
  if (!(fenlatch_core::telemetry::parse_smart_log_metrics(report) == metrics)) std::abort();
  return 0;
}
