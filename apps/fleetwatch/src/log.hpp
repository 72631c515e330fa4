#pragma once
#include "fenlatch_core/log.hpp"

namespace fleetwatch {
// The program's own log target.
inline const fenlatch_core::log::Target& log() {
  static constexpr fenlatch_core::log::Target target("fleetwatch");
  return target;
}
}  // namespace fleetwatch
