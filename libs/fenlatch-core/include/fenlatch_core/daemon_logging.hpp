#pragma once
// The agents' log output and panic hook.

#include <string_view>

namespace fenlatch_core::utils {

// Installs the agents' log output (formatted lines on standard output,
// coloured unless "NO_COLOR" holds a value; every level written) the first
// time, and a panic hook under the display name each time: an exception that
// escapes a task, or std::terminate, is logged at ERROR as
// "[{name} Panic] Unhandled panic in micro-daemon: {description}".
void init_daemon_logging_and_panic_hook(std::string_view display_name);

// Reports an unhandled failure as the panic hook does (on standard error
// when no hook is installed). A failing task ends alone; std::terminate then
// aborts the process.
void report_panic(std::string_view description) noexcept;

}  // namespace fenlatch_core::utils
