#pragma once
#include "fenlatch_core/log.hpp"

namespace rootsmith {
// The program's own events.
inline const fenlatch_core::log::Target& log() {
  static constexpr fenlatch_core::log::Target target("rootsmith");
  return target;
}
// The smartctl search and scan.
inline const fenlatch_core::log::Target& ssd_log() {
  static constexpr fenlatch_core::log::Target target("rootsmith::metrics::ssd");
  return target;
}
}  // namespace rootsmith
