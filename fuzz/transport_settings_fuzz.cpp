// The cloud's transport settings answer, as the telemetry agent reads it:
// any body either fails to parse (nothing changes) or is applied, and every
// interval it sets stays within its floor and a day, so that no clock
// arithmetic downstream can overflow; the presence window is three ping
// intervals and never under ten seconds. Applying the same answer twice
// changes nothing more.
// Links: fleetwatch_lib

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "transport_settings.hpp"

namespace {

using namespace std::chrono;

void expect_within(const std::optional<milliseconds>& v, seconds floor) {
  if (v && (*v < floor || *v > seconds(fleetwatch::MAX_INTERVAL_SECS))) std::abort();
}

struct Seen {
  fleetwatch::TransportSettings t;
  std::optional<milliseconds> ac, eco, watching;
  steady_clock::duration window;
  bool operator==(const Seen& o) const {
    return t.use_jetstream == o.t.use_jetstream && t.fallback_enabled == o.t.fallback_enabled &&
           t.http_polling_interval == o.t.http_polling_interval &&
           t.telemetry_interval == o.t.telemetry_interval && ac == o.ac && eco == o.eco &&
           watching == o.watching && window == o.window;
  }
};

Seen seen(const fleetwatch::TransportSettings& t, fleetwatch::SharedGovernor& g) {
  return g.with([&](auto& gov) {
    return Seen{t, gov.ac_background_interval, gov.battery_eco_interval, gov.while_watching_interval,
                gov.presence_window};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  nlohmann::json answer;
  try {
    // As the cloud client parses every answer.
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  fleetwatch::TransportSettings settings;
  // Never the default governor: it finds its flight record's place beside the
  // databases and so makes the machine's own database folder. This one's
  // record is never written (nothing here flushes one).
  static const auto record = std::filesystem::temp_directory_path() / "transport_settings_fuzz_record.jsonl";
  fleetwatch::SharedGovernor governor{fenlatch_core::governor::TelemetryGovernor(record)};
  fleetwatch::apply_transport_settings(answer, settings, governor);
  const Seen once = seen(settings, governor);
  if (settings.http_polling_interval < 1 || settings.http_polling_interval > fleetwatch::MAX_INTERVAL_SECS) std::abort();
  if (settings.telemetry_interval < 5 || settings.telemetry_interval > fleetwatch::MAX_INTERVAL_SECS) std::abort();
  expect_within(once.ac, seconds(1));
  expect_within(once.eco, seconds(1));
  expect_within(once.watching, seconds(1));
  if (once.window < seconds(10)) std::abort();
  if (once.watching && once.window != std::max<steady_clock::duration>(3 * *once.watching, seconds(10))) {
    std::abort();
  }
  fleetwatch::apply_transport_settings(answer, settings, governor);
  if (!(seen(settings, governor) == once)) std::abort();
  return 0;
}
