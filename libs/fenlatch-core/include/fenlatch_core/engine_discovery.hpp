#pragma once
// Finding the restic program. The engine ships inside the installation tree
// beside or above the running agent; "RESTIC_BIN" overrides the search and
// the bare name "restic" (resolved through PATH when started) is the last
// resort. Nothing is cached: every call searches again.

#include <filesystem>
#include <optional>

namespace fenlatch_core::utils {

inline constexpr const char* RESTIC_BIN_ENV = "RESTIC_BIN";
inline constexpr const char* RESTIC_BARE_NAME = "restic";

// Always a path: a file found by the search (made executable when it had no
// execute bit), or the bare name "restic".
std::filesystem::path find_restic_executable();

// The same search, started from `exe_path` as if it were the running
// program.
std::filesystem::path find_restic_executable_for_test(const std::filesystem::path& exe_path);

// Whether an engine can be run at all: the search's file, or, when the search
// ends on the bare name, the executable that name resolves to through PATH.
// Nothing when neither exists.
std::optional<std::filesystem::path> resolve_restic_executable();

// The filtering step of the engine-folder scan: the next regular file (links
// followed) of the listing as a full path; unreadable entries are skipped;
// nothing at the end of the listing.
std::optional<std::filesystem::path> scan_engine_dir_for_restic(std::filesystem::directory_iterator& listing);

}  // namespace fenlatch_core::utils
