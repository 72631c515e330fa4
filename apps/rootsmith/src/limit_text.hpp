#pragma once
#include <chrono>
#include <string>

namespace rootsmith {
// A time limit as log lines and replies show it: whole seconds, else
// milliseconds.
inline std::string limit_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}
}  // namespace rootsmith
