#pragma once
// Running restic: start the command with both output streams piped and read
// their lines, tagged by stream, from one bounded channel; then explain how
// it ended.

#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/process_async.hpp"
#include "fenlatch_core/result.hpp"
#include "restic_executor/command.hpp"

namespace restic_executor {

// One line of restic output and the stream it came from.
using ProcessOutput = fenlatch_core::process::OutputLine;
using fenlatch_core::process::OutputStream;

// Lines the channel holds before the readers wait for the consumer.
inline constexpr std::size_t OUTPUT_CHANNEL_CAPACITY = 500;

struct ResticProcess {
  // Waited for through fenlatch_core::process::async_wait; the caller kills it
  // when it gives up on it (a handle dropped while the child runs kills it).
  fenlatch_core::process::Child child;
  // Ends (yields nothing) once both streams have ended.
  fenlatch_core::process::OutputReceiver output;
};

// Starts `command` with standard output and standard error piped; its lines
// arrive on `output`, read by two tasks on `executor`. Returns as soon as the
// child has started.
fenlatch_core::Result<ResticProcess> spawn_restic(EngineCommand command, const asio::any_io_executor& executor);

// Nothing for success; otherwise the message that the job record, the log and
// the control reply show, from the exit code (-1 for a signal) and the
// trimmed standard-error text.
std::optional<std::string> evaluate_restic_exit_status(const fenlatch_core::process::ExitStatus& status,
                                                       std::string_view stderr_text);

}  // namespace restic_executor
