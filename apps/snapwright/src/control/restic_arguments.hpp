#pragma once
// What a caller may ask restic to do through "execute_restic". Running restic
// with the caller's arguments is the command's job; making restic start
// another program (a password command, an sftp or rclone transport, a
// repository on such a transport), read a repository address from a file,
// replace its own program file or write files at a caller's path is not,
// since the worker often runs with raised rights.
//
// The rule is a list of what is refused, not of what is allowed: the command
// exists to run any engine command the desktop app needs, and what makes
// restic reach outside its remit comes in a few families recognisable by
// name (options whose name ends in "password-command" or "repository-file",
// whatever comes before it, such as "--from-"; extended options that name a
// program or its arguments; the sftp and rclone transports; "self-update"
// and "generate"). An allowed list would have to follow every subcommand and
// option of every engine version.
//
// Kept on purpose: "restore --target" and "--cache-dir" at a path the caller
// chooses. Restoring into a folder the user picks is what restore is for,
// and a cache folder holds only what restic itself writes there.

#include <optional>
#include <string>
#include <vector>

namespace snapwright::control {

// The refusal text for the first argument that could make restic do one of
// the things above; nothing when the list may run. Judged on every argument,
// wherever it stands, so that no option-value ambiguity lets one slip past:
// restic and the read-only classifier need not agree on which arguments are
// values. The text names the option, never the value that came with it.
std::optional<std::string> refuse_restic_arguments(const std::vector<std::string>& args);

// The arguments as a log line shows them: each quoted, joined by ", ",
// within square brackets; passwords written into addresses are masked.
std::string describe_restic_arguments(const std::vector<std::string>& args);

}  // namespace snapwright::control
