#pragma once
// How a restic command is put together: "-r <repository>" (and "--no-lock")
// first, the subcommand appended by the caller; the password, the cache folder
// and the object-store keys only in the child's environment, never on the
// command line and never in the agent's own environment.

#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/process.hpp"

namespace restic_executor {

// A restic command not yet started. The caller may append arguments, add or
// replace environment entries and change the output streams; standard input
// is the null device.
using EngineCommand = fenlatch_core::process::SpawnOptions;

inline constexpr const char* ENV_RESTIC_PASSWORD = "RESTIC_PASSWORD";
inline constexpr const char* ENV_AWS_ACCESS_KEY_ID = "AWS_ACCESS_KEY_ID";
inline constexpr const char* ENV_AWS_SECRET_ACCESS_KEY = "AWS_SECRET_ACCESS_KEY";
inline constexpr const char* ENV_AWS_DEFAULT_REGION = "AWS_DEFAULT_REGION";

// Borrowed for the call only.
struct ResticCommandParams {
  std::string_view executable;
  std::string_view repository;  // as restic takes it after "-r"
  std::string_view password;
  std::string_view access_key_id;      // empty: not set
  std::string_view secret_access_key;  // empty: not set
  std::string_view region;             // empty: not set
  std::optional<std::string_view> cache_base;
  bool no_lock = false;
};

// Never fails and starts nothing; creates the cache folder on the way.
// "RESTIC_PASSWORD" (even when empty) and "RESTIC_CACHE_DIR" are always set,
// the three object-store variables only when not empty. The child runs in
// the caller's process group, so stopping the caller's group stops it too.
EngineCommand new_restic_command(const ResticCommandParams& params);

// How log lines show a command: the program and each argument in double
// quotes (escaped), then the names of the variables set for the child, never
// their values. Credentials written into an address ("scheme://user:secret@")
// are shown masked.
std::string describe_engine_command(const EngineCommand& command);

// `arg` with the password of every address's user part replaced by "***"
// (the whole user part when it has no password).
std::string mask_address_credentials(std::string_view arg);

}  // namespace restic_executor
