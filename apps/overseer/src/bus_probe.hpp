#pragma once
// Whether the local bus server still answers: a process that runs but is
// stopped or stuck keeps its port open (the kernel completes connections in
// the listen backlog) and yet serves nobody, which only a bounded exchange
// shows.

#include <asio.hpp>
#include <chrono>
#include <cstdint>

namespace overseer {

// How long the server may take to greet a new connection.
inline constexpr std::chrono::milliseconds BUS_PROBE_LIMIT{500};

// Connects to 127.0.0.1:`port` and waits for the server's greeting (its
// "INFO" line, sent before any authentication) until `limit` has passed or
// `limit_timer` is cancelled. True when the greeting came; false on any
// failure, the time limit or a cancel.
asio::awaitable<bool> bus_server_greets(std::uint16_t port, asio::steady_timer& limit_timer,
                                        std::chrono::milliseconds limit);

}  // namespace overseer
