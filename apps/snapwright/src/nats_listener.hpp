#pragma once
// The backup worker's presence on the local bus: one connection (tried once)
// for its heartbeat, the suite's shutdown request and the trigger stream,
// and the control channel on a connection of its own that is retried until
// the bus answers.

#include <asio.hpp>

#include <functional>
#include <string>

#include "control/handler.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/bus.hpp"

namespace snapwright {

inline constexpr const char* CONTROL_SUBJECT = fenlatch_core::subjects::BACKUP_CONTROL;
inline constexpr const char* CONTROL_QUEUE = "backup_workers";
inline constexpr const char* HEARTBEAT_ID = "backup_service";
inline constexpr const char* LOCAL_BUS_URL = "nats://127.0.0.1:34222";

// Work on the listener's own connection once it stands (the trigger and
// remote-command stream), started after the control loop.
using ListenerExtension = std::function<void(const asio::any_io_executor&, fenlatch_core::bus::Client,
                                             const control::ControlContext&)>;

// One request: read it, run it, answer on its reply subject when it has one
// (an unreadable request gets the bad-request document).
asio::awaitable<void> handle_nats_request(fenlatch_core::bus::Message message, fenlatch_core::bus::Client client,
                                          std::shared_ptr<const control::ControlContext> ctx);

// Connects (retrying every 500 ms), subscribes to the control subject in the
// worker's queue group and hands every request to a task of its own.
asio::awaitable<void> run_daemon_control_loop(std::shared_ptr<const control::ControlContext> ctx,
                                              std::string bus_url);

// Connects once; without the bus the worker goes on without it. Starts the
// heartbeat, the shutdown-request listener, the control loop, then
// `extension`.
asio::awaitable<void> run_nats_listener(std::shared_ptr<const control::ControlContext> ctx, std::string bus_url,
                                        ListenerExtension extension);

}  // namespace snapwright
