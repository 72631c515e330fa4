#pragma once
// Whether the machine runs on mains power or on its battery, and how full the
// battery is. Readings are kept for 3 s, so a fast sampling loop asks the
// operating system at most once per 3 s.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace fenlatch_core::power {

inline constexpr const char* AC_POWER = "AC Power";
inline constexpr const char* BATTERY_POWER = "Battery Power";

struct PowerStatus {
  std::string power_source_state;  // AC_POWER or BATTERY_POWER
  std::optional<std::uint32_t> battery_level_pct;
  bool is_plugged_in = false;

  bool operator==(const PowerStatus&) const = default;
};

// The cached reading when it is younger than 3 s, else a fresh one. Blocks
// the calling thread while the host is asked (a hung "pmset" for at most its
// 10 s limit). Never fails: when the host cannot tell, the machine is taken
// to run on mains power.
PowerStatus get_system_power_status();

// The same from a task: the host is asked on the blocking pool, so a slow
// "pmset" never holds a task thread.
asio::awaitable<PowerStatus> get_system_power_status_async();

// Reads a "pmset -g batt" report.
PowerStatus parse_pmset_report(std::string_view report);

// Reads the kernel's power-supply class (a directory such as
// /sys/class/power_supply with one folder per supply). A machine without a
// system battery is on mains power.
PowerStatus read_power_supply_class(const std::filesystem::path& root);

// Test hooks. The clock drives the 3 s cache rule (nullptr restores the
// steady clock); the root replaces /sys/class/power_supply; the time limit
// replaces the 10 s limit on "pmset"; the reset empties the cache.
void set_clock_for_test(std::function<std::chrono::steady_clock::time_point()> clock);
void set_power_supply_root_for_test(std::optional<std::filesystem::path> root);
void set_pmset_time_limit_for_test(std::optional<std::chrono::milliseconds> limit);
void reset_cache_for_test();

}  // namespace fenlatch_core::power
