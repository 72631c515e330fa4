#pragma once
// What a caller may ask restic to do through "execute_restic". The worker
// often runs with raised rights, so it runs only what it knows: the
// commands and options of restic's own help (the table in
// fenlatch_core/restic/options.hpp), minus those that would let a caller
// start a program, read or write a file of their choosing with the worker's
// rights, point restic at another repository or another cache, or weaken
// how restic reaches the storage with the worker's keys. Anything else,
// restic's hidden options included, is refused.
//
// Kept on purpose: "restore --target" at a folder the caller picks (that is
// what restore is for) and backups of any path (that is what the worker is
// for).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace snapwright::control {

// The refusal text for the first thing in the list the worker does not run;
// nothing when the list may run. The arguments are read the way restic reads
// them: its command is found with restic's own lookup, every option is
// judged against that command's options and the global ones, and a value is
// skipped exactly when restic takes it as a value. The text names the option
// or the command, never a value that came with it.
std::optional<std::string> refuse_restic_arguments(const std::vector<std::string>& args);

// The extended settings ("-o key=value") a caller may give: connection
// counts and the plain S3 settings. Every other setting, the sftp and
// rclone ones that start a program among them, is refused.
std::span<const std::string_view> allowed_option_settings();

// `args` with restic's "--no-lock" among its options: put before a "--"
// (behind which restic reads everything as a name, a snapshot id say), at
// the end when there is none; unchanged when the options already hold it.
std::vector<std::string> with_no_lock(std::vector<std::string> args);

// The arguments as a log line shows them: each quoted, joined by ", ",
// within square brackets; passwords written into addresses are masked.
std::string describe_restic_arguments(const std::vector<std::string>& args);

}  // namespace snapwright::control
