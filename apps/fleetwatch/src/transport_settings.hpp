#pragma once
// The cloud's transport settings: whether records go out on the per-node
// subject, how often the cloud gets a health snapshot, and how long the loop
// sleeps in three of the governor's modes.

#include <nlohmann/json.hpp>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "fenlatch_core/http.hpp"
#include "shared_state.hpp"

namespace fleetwatch {

struct TransportSettings {
  bool use_jetstream = true;
  bool fallback_enabled = true;
  std::uint64_t http_polling_interval = 420;  // seconds
  std::uint64_t telemetry_interval = 420;     // seconds
};

// The longest interval a row may set: a day. Larger values (and the
// presence window, three times the ping interval) would otherwise overflow
// the clock's arithmetic.
inline constexpr std::int64_t MAX_INTERVAL_SECS = 86'400;

// Applies the first row of a settings answer. A key that is absent, or whose
// value has the wrong type, leaves its setting as it was; an answer that is
// not an array whose first element is an object changes nothing.
void apply_transport_settings(const nlohmann::json& answer, TransportSettings& settings,
                              SharedGovernor& governor);

// GET realtime_transport_settings?id=eq.1&select=* and apply the answer;
// every failure is silent and changes nothing.
asio::awaitable<void> fetch_transport_settings(fenlatch_core::http::SharedHttpClient client,
                                               CloudCredentials creds, TransportSettings& settings,
                                               SharedGovernor& governor);

}  // namespace fleetwatch
