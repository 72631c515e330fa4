#pragma once
// Whether a free list of restic arguments (as a control request carries it)
// only reads the repository, so that it may run without taking the lock.

#include <string>
#include <string_view>
#include <vector>

namespace fenlatch_core::restic::classifier {

// True exactly for restic's read-only subcommands (case-sensitive).
bool is_read_only_restic_subcommand(std::string_view name);

// The command restic itself would run decides: it is found the way restic
// finds it (see options::command_position), so an option's value is skipped
// exactly when restic skips it. An empty argument before it makes the list
// writing. Without a command, the list counts as read-only when it names a
// read-only subcommand anywhere and no writing one (restic then runs none).
bool determine_is_read_only_restic_command(const std::vector<std::string>& args);

}  // namespace fenlatch_core::restic::classifier
