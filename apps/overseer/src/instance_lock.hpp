#pragma once
// One watchdog per machine: a listening Unix socket at a fixed path. A
// watchdog that can connect to it knows another one runs; a socket file left
// by a watchdog that died is replaced. The socket sits in the private lock
// folder that the worker's guard uses, which no other user can write in: in
// the shared temporary directory anybody could put a socket or a folder at
// the path first and so keep the suite from ever starting.

#include <filesystem>
#include <string>

#include "fenlatch_core/utils.hpp"

namespace overseer {

inline constexpr const char* WATCHDOG_LOCK_NAME = "fenlatch-watchdog.sock";

// The private lock folder (made ours first) joined with
// "fenlatch-watchdog.sock"; the error says why that folder cannot be had.
fenlatch_core::Result<std::filesystem::path> watchdog_lock_path();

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
