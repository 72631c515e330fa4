#pragma once
// One watchdog per machine: a listening Unix socket at a fixed path. A
// watchdog that can connect to it knows another one runs; a socket file left
// by a watchdog that died is replaced.

#include <filesystem>
#include <string>

#include "fenlatch_core/utils.hpp"

namespace overseer {

// The system temporary directory joined with "fenlatch-watchdog.sock".
std::filesystem::path watchdog_lock_path();

struct LockOutcome {
  enum class Kind { Acquired, AnotherInstance, Failed };
  Kind kind = Kind::Failed;
  // The listening socket, kept open for the whole run, when acquired.
  fenlatch_core::utils::UniqueFd listener;
  // The system's text when the lock could not be taken.
  std::string error;
};

LockOutcome acquire_watchdog_lock(const std::filesystem::path& path);

}  // namespace overseer
