#pragma once
// The two listeners that feed the telemetry loop: presence pings, which keep
// the governor in its watching mode, and every agent's heartbeat, whose
// uptime the record carries.

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/bus.hpp"
#include "shared_state.hpp"

namespace fleetwatch {

// The subjects a viewer may ping, in the order they are subscribed.
using fenlatch_core::subjects::PRESENCE_SUBJECTS;

// Subscribes to every presence subject and starts one listener per
// subscription that stands; a refused one is left out.
asio::awaitable<void> watch_spectator_presence(fenlatch_core::bus::Client client,
                                               std::shared_ptr<SharedState> shared);

// The key and uptime a heartbeat message gives: the subject without its
// leading "heartbeat." (every one of them), and "uptime_seconds" when the
// payload is a JSON object holding it as an unsigned integer, else 0.
std::pair<std::string, std::uint64_t> read_heartbeat(std::string_view subject, std::string_view payload);

// Listens on "heartbeat.*" and keeps each sender's latest uptime.
asio::awaitable<void> collect_micro_daemon_heartbeats(fenlatch_core::bus::Client client,
                                                      std::shared_ptr<SharedState> shared);

}  // namespace fleetwatch
