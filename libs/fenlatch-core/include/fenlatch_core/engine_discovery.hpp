#pragma once
// Finding the restic program. The engine ships inside the installation tree
// beside or above the running agent; "RESTIC_BIN" overrides the search and
// the first "restic" on PATH is the last resort. restic runs as root with the
// vault password and the storage keys, so every candidate is opened once and
// checked on the open file (owned by root or by the agent's owner, neither
// it nor a folder above it writable by others); a candidate that fails is
// passed over. The file found is held open, and every start by its path runs
// that very file (see `hold_checked_program`), whatever the name names by
// then. Nothing else is kept: every call searches again.

#include <filesystem>
#include <optional>

namespace fenlatch_core::utils {

inline constexpr const char* RESTIC_BIN_ENV = "RESTIC_BIN";
inline constexpr const char* RESTIC_BARE_NAME = "restic";

// Always a path: a file found by the search (made executable when it had no
// execute bit), or the bare name "restic". Not the search path.
std::filesystem::path find_restic_executable();

// The same search, started from `exe_path` as if it were the running
// program; the file found is not held.
std::filesystem::path find_restic_executable_for_test(const std::filesystem::path& exe_path);

// The engine to run: the search's file, or else the first "restic" on PATH
// (absolute folders only) that passes the same check. Nothing when neither
// exists.
std::optional<std::filesystem::path> resolve_restic_executable();

// The filtering step of the engine-folder scan: the next regular file (links
// followed) of the listing as a full path; unreadable entries are skipped;
// nothing at the end of the listing.
std::optional<std::filesystem::path> scan_engine_dir_for_restic(std::filesystem::directory_iterator& listing);

}  // namespace fenlatch_core::utils
