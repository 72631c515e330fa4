#pragma once
// What a caller may ask restic to do through "execute_restic". Running restic
// with the caller's arguments is the command's job; making restic start
// another program (a password command, an sftp or rclone transport, a
// repository on such a transport), replace its own program file or write
// files at a caller's path is not, since the worker often runs with raised
// rights.

#include <optional>
#include <string>
#include <vector>

namespace snapwright::control {

// The refusal text for the first argument that could make restic do one of
// the things above; nothing when the list may run. Judged on every argument,
// wherever it stands, so that no option-value ambiguity lets one slip past:
// restic and the read-only classifier need not agree on which arguments are
// values.
std::optional<std::string> refuse_restic_arguments(const std::vector<std::string>& args);

// The arguments as a log line shows them: each quoted, joined by ", ",
// within square brackets; passwords written into addresses are masked.
std::string describe_restic_arguments(const std::vector<std::string>& args);

}  // namespace snapwright::control
