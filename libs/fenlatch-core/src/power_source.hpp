#pragma once
// The one place that knows how each operating system reports its power
// state: macOS answers through "pmset", Linux through its power-supply class.

#include "fenlatch_core/power.hpp"

namespace fenlatch_core::power {

// Asks the host, uncached: "pmset -g batt" when "pmset" is on PATH, else the
// kernel's power-supply class.
PowerStatus read_host_power_status();

}  // namespace fenlatch_core::power
