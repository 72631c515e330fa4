#include "fenlatch_core/power.hpp"

#include <limits>
#include <mutex>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "power_source.hpp"

namespace fenlatch_core::power {

namespace {

using Clock = std::chrono::steady_clock;

struct CacheEntry {
  PowerStatus status;
  Clock::time_point read_at;
};

std::mutex g_cache_mutex;
std::optional<CacheEntry> g_cache;

std::mutex g_clock_mutex;
std::function<Clock::time_point()> g_clock_for_test;

Clock::time_point now() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock_for_test ? g_clock_for_test() : Clock::now();
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The first line whose first "%" follows a run of digits that fits 32 bits.
std::optional<std::uint32_t> battery_level(std::string_view report) {
  for (const std::string_view line : utils::split_lines(report)) {
    const auto pct = line.find('%');
    if (pct == std::string_view::npos) continue;
    std::size_t start = pct;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
    const auto value = utils::parse_u64(line.substr(start, pct - start));
    if (value && *value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*value);
  }
  return std::nullopt;
}

}  // namespace

PowerStatus parse_pmset_report(std::string_view report) {
  const std::string lower = utils::lowercase_for_match(report);
  const bool discharging = contains(lower, "discharging");
  const bool mentions_battery = contains(report, "Battery Power");
  const bool mains_hint =
      contains(report, "AC Power") || contains(lower, "ac attached") || contains(lower, "; charging");

  PowerStatus status;
  if (mains_hint || (contains(lower, "finishing charge") && !discharging)) {
    status.is_plugged_in = !discharging;
    status.power_source_state = discharging ? BATTERY_POWER : AC_POWER;
  } else {
    // An unknown layout reads as battery power; the plug state then only
    // follows what the text says outright.
    status.power_source_state = BATTERY_POWER;
    status.is_plugged_in = !discharging && !mentions_battery;
  }
  status.battery_level_pct = battery_level(report);
  return status;
}

PowerStatus get_system_power_status() {
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache) {
      // Whole seconds, so up to 2.999 s; an entry the clock places in the
      // future has a negative age and counts as fresh too.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - g_cache->read_at);
      if (age.count() < 3) {
        return g_cache->status;
      }
    }
  }
  // Not under the lock: a slow "pmset" must not hold up other callers.
  PowerStatus fresh = read_host_power_status();
  std::lock_guard lock(g_cache_mutex);
  g_cache = CacheEntry{fresh, now()};
  return fresh;
}

asio::awaitable<PowerStatus> get_system_power_status_async() {
  co_return co_await runtime::run_blocking([] { return get_system_power_status(); });
}

void set_clock_for_test(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock_for_test = std::move(clock);
}

void reset_cache_for_test() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

}  // namespace fenlatch_core::power
