#pragma once
// What the worker prepares before anything else runs, while the process has
// one thread: the optional environment file beside the program, the home
// directory, and the log file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace snapwright::utils {

// The assignments of an environment file, in file order: one NAME=VALUE a
// line, blanks around name and value dropped, one pair of matching quotation
// marks around the value removed, whole-line comments ("#") and lines
// without "=" skipped. Lines with an empty name or a NUL character are
// skipped too, since no environment can hold them.
std::vector<std::pair<std::string, std::string>> parse_environment_file(std::string_view text);

struct EnvironmentFileOutcome {
  // The file whose variables were set, when one was.
  std::optional<std::filesystem::path> loaded;
  // Why a file that is there was not used; logged once the log output exists.
  std::vector<std::string> warnings;
};

// Loads ".env.local", else ".env", from `program_dir` only (never from a
// parent folder). The file is used only when it belongs to root or to
// `program_owner` and neither group nor others may write it, since its
// variables choose the engine program and the keys of a privileged process.
// A file that is there but cannot be used or read loads nothing, and the
// other name is not tried.
EnvironmentFileOutcome load_environment_file(const std::filesystem::path& program_dir, uid_t program_owner);

// When "HOME" is unset or not valid UTF-8 (an empty value counts as set):
// "/Users/<USER>" when that directory exists, else
// "/Library/Application Support/fenLatch", created (owner and group only)
// when missing; then "HOME" is set to it.
void ensure_home_directory();

inline constexpr const char* LOG_FILE_NAME = "fenlatch_backup_service.log";

// Appends the worker's log lines (INFO and above, never coloured) to the log
// file in `program_dir`, created for owner and group only. When the file
// cannot be opened, or is not a plain file of its own (a symbolic or hard
// link, a pipe), no log output is installed and every event is dropped.
// True when the file is in use.
bool install_log_file(const std::filesystem::path& program_dir);

}  // namespace snapwright::utils
