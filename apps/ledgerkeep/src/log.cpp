#include "log.hpp"

namespace ledgerkeep {
std::shared_ptr<spdlog::logger> log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto existing = spdlog::get("ledgerkeep");
    if (existing) return existing;
    auto l = spdlog::default_logger()->clone("ledgerkeep");
    spdlog::register_logger(l);
    return l;
  }();
  return logger;
}
}  // namespace ledgerkeep
