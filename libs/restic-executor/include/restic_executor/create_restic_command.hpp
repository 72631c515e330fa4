#pragma once
// A ready restic command for the backup worker's control handler, with the
// object-store keys and cache base of the desktop app's settings. It belongs
// to the core's restic helpers but composes the engine driver, so it is
// built here, where both are visible, rather than making the core library
// depend on the driver.

#include <filesystem>
#include <string_view>

#include "restic_executor/command.hpp"

namespace fenlatch_core::restic::command {

// "-r" and the normalised repository address; the password, the keys and the
// cache folder in the child's environment. The caller appends the subcommand.
// An engine path that is not UTF-8 becomes the empty program name.
restic_executor::EngineCommand create_restic_command(const std::filesystem::path& engine,
                                                     std::string_view repository, std::string_view password);

}  // namespace fenlatch_core::restic::command
