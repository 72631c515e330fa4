#pragma once
// The restic backup command line of one path, and the upload limit it gets
// from the settings (a fixed limit, or a work-hours window with an optional
// ceiling in megabits per second).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/run_context.hpp"
#include "restic_executor/command.hpp"

namespace snapwright::backup {

// "H:M" with 0 <= H <= 23 and 0 <= M <= 59 (digits, one leading "+" each).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hhmm(std::string_view text);

// The upload limit in KiB/s (0: none) at `minute_of_day` local time. Worked
// in KiB/s so that a ceiling below one megabyte per second still limits
// instead of truncating to 0, which restic reads as "no limit". Writes the
// scheduler line when the window is in use.
std::uint64_t upload_limit_kib_per_s(const config::BackupRequest& request, std::uint32_t minute_of_day);

// The local time of day now, in minutes.
std::uint32_t local_minute_of_day();

// Whether `engine` knows a command-line option (asked once per engine and
// option for the life of the process, from its "backup --help").
bool engine_has_backup_option(const std::string& engine, std::string_view option);

// The command for one path; never fails. All options come before "--" and
// the source path, so that no path can be taken for an option. Options the
// installed restic does not have are left out.
restic_executor::EngineCommand build_backup_command(const BackupRunContext& run, const std::string& source_path,
                                                    const std::string& repository, const std::string& password,
                                                    const std::string& access_key_id,
                                                    const std::string& secret_access_key, const std::string& region,
                                                    bool is_remote, bool is_mirror,
                                                    const std::optional<std::string>& cache_base);

}  // namespace snapwright::backup
