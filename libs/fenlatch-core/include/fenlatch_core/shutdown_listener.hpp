#pragma once
// How every small agent stops: on SIGINT, SIGTERM or any message on
// "system.shutdown_request" it logs which, runs its clean-up, flushes its bus
// connection and ends the process with status 0.

#include <asio.hpp>
#include <functional>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/task.hpp"

namespace fenlatch_core::telemetry {

// Runs on the blocking pool, to its end, before the exit; it reports its own
// failures.
using CleanupAction = std::function<void()>;

// The triggers are armed before this returns: a signal or a bus request that
// arrives afterwards is acted on. A failed subscription or SIGTERM
// registration leaves that trigger out, silently.
runtime::TaskHandle spawn_micro_daemon_shutdown_listener_with_cleanup(const asio::any_io_executor& ex,
                                                                      bus::Client client,
                                                                      std::string display_name,
                                                                      CleanupAction cleanup);

runtime::TaskHandle spawn_micro_daemon_shutdown_listener(const asio::any_io_executor& ex, bus::Client client,
                                                         std::string display_name);

// True for a bus request the listener must pass over, such as one the agent
// published itself on the connection it shares with the listener.
using RequestFilter = std::function<bool(const bus::Message&)>;

// The same, passing over the bus requests that `ignore` picks out, with the
// clean-up `cleanup` (none when empty).
runtime::TaskHandle spawn_micro_daemon_shutdown_listener_ignoring(const asio::any_io_executor& ex,
                                                                  bus::Client client,
                                                                  std::string display_name,
                                                                  RequestFilter ignore,
                                                                  CleanupAction cleanup = {});

}  // namespace fenlatch_core::telemetry
