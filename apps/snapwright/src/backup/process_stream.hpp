#pragma once
// Short engine commands that prepare a repository (the storage target's probe
// and "init", the local mirror's "init") run to their end while every line
// they write, on either stream, goes to the log and to the desktop app as a
// progress event. The backup run itself drives restic through the engine
// driver instead.

#include <asio.hpp>

#include <optional>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/result.hpp"
#include "restic_executor/command.hpp"
#include "restic_parser/progress_event.hpp"

namespace snapwright::backup {

// Runs `command` (its standard streams are replaced: input from the null
// device, both outputs piped) and returns its exit status once it has exited
// and both output streams are closed (also those a grandchild kept open).
// Each line is logged as "[Restic Pre-check Log] <line>" and published
// (awaited, in order) through `bus` when there is a client. A non-zero exit is
// a status for the caller to judge; the errors are the spawn's and the
// wait's. Before the start it writes "[DEBUG spawn] Executing command: ..."
// to standard error, showing no secret.
asio::awaitable<fenlatch_core::Result<fenlatch_core::process::ExitStatus>> spawn_engine_process(
    restic_executor::EngineCommand command, const std::optional<fenlatch_core::bus::Client>& bus,
    std::string job_id);

// The event published for one output line of job `job_id`.
restic_parser::DaemonProgressEvent engine_line_event(const std::string& job_id, std::string line);

}  // namespace snapwright::backup
