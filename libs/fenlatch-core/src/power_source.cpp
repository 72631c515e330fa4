#include "power_source.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::power {
namespace fs = std::filesystem;

namespace {

constexpr const char* POWER_SUPPLY_ROOT = "/sys/class/power_supply";
// A hung "pmset" must not stall sampling for longer than this.
constexpr std::chrono::milliseconds PMSET_TIME_LIMIT{10'000};

std::mutex g_hooks_mutex;
std::optional<fs::path> g_root_for_test;
std::optional<std::chrono::milliseconds> g_limit_for_test;

PowerStatus on_mains_without_level() { return PowerStatus{AC_POWER, std::nullopt, true}; }

// One attribute file of a supply, without its trailing line feed; empty when
// it cannot be read.
std::string read_attribute(const fs::path& supply, const char* name) {
  std::ifstream in(supply / name);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(utils::trim(line));
}

}  // namespace

PowerStatus read_power_supply_class(const fs::path& root) {
  std::vector<fs::path> supplies;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    supplies.push_back(it->path());
  }
  // Name order makes the first system battery (BAT0 before BAT1) the one whose
  // level is reported.
  std::sort(supplies.begin(), supplies.end());

  bool mains_online = false;
  bool have_battery = false;
  bool discharging = false;
  bool charging_or_full = false;
  std::optional<std::uint32_t> level;
  for (const auto& supply : supplies) {
    // Wireless mice and keyboards list their own batteries with scope
    // "Device"; they say nothing about how the machine is powered.
    if (read_attribute(supply, "scope") == "Device") continue;
    const std::string type = read_attribute(supply, "type");
    if (type == "Battery") {
      if (read_attribute(supply, "present") == "0") continue;
      const std::string status = read_attribute(supply, "status");
      discharging = discharging || status == "Discharging";
      charging_or_full = charging_or_full || status == "Charging" || status == "Full" || status == "Not charging";
      if (!have_battery) {
        const auto pct = utils::parse_u64(read_attribute(supply, "capacity"));
        if (pct && *pct <= std::numeric_limits<std::uint32_t>::max()) level = static_cast<std::uint32_t>(*pct);
      }
      have_battery = true;
    } else if (type == "Mains" || type.starts_with("USB")) {
      mains_online = mains_online || read_attribute(supply, "online") == "1";
    }
  }

  bool plugged_in = true;
  if (discharging) {
    plugged_in = false;
  } else if (have_battery && !mains_online) {
    // Without an adapter entry a charging or full battery still proves mains.
    plugged_in = charging_or_full;
  }
  return PowerStatus{plugged_in ? AC_POWER : BATTERY_POWER, level, plugged_in};
}

PowerStatus read_host_power_status() {
  std::optional<fs::path> root_override;
  std::chrono::milliseconds limit = PMSET_TIME_LIMIT;
  {
    std::lock_guard lock(g_hooks_mutex);
    root_override = g_root_for_test;
    if (g_limit_for_test) limit = *g_limit_for_test;
  }

  const auto pmset = process::find_in_path("pmset");
  if (!pmset) return read_power_supply_class(root_override.value_or(POWER_SUPPLY_ROOT));

  process::SpawnOptions opts;
  opts.argv = {pmset->string(), "-g", "batt"};
  auto captured = process::run_capture(opts, limit);
  // Its exit status says nothing useful; only a run that never produced a
  // report (not started, or killed at the limit) falls back.
  if (!captured) return on_mains_without_level();
  return parse_pmset_report(utils::to_utf8_lossy(captured->out));
}

void set_power_supply_root_for_test(std::optional<fs::path> root) {
  std::lock_guard lock(g_hooks_mutex);
  g_root_for_test = std::move(root);
}

void set_pmset_time_limit_for_test(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_hooks_mutex);
  g_limit_for_test = limit;
}

}  // namespace fenlatch_core::power
