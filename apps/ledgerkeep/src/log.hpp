#pragma once
#include <spdlog/spdlog.h>

#include <memory>

namespace ledgerkeep {
// The program's own log target.
std::shared_ptr<spdlog::logger> log();
}  // namespace ledgerkeep
