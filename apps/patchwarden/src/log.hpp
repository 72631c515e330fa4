#pragma once
#include "fenlatch_core/log.hpp"

namespace patchwarden {
// The program's own events.
inline const fenlatch_core::log::Target& log() {
  static constexpr fenlatch_core::log::Target target("patchwarden");
  return target;
}
}  // namespace patchwarden
