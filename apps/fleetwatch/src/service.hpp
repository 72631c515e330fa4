#pragma once
// The telemetry agent's service body: start-up, side tasks, then the loop.

#include <asio.hpp>

namespace fleetwatch {

inline constexpr const char* DISPLAY_NAME = "Telemetry Service";
inline constexpr const char* HEARTBEAT_ID = "telemetry_service";
inline constexpr const char* BUCKET = "TELEMETRY";

// Returns only when the key-value bucket can be neither opened nor created;
// otherwise the shutdown listener ends the process.
asio::awaitable<void> run_telemetry_service();

}  // namespace fleetwatch
