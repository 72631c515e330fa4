#include "transport_settings.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "fenlatch_core/supabase.hpp"

namespace fleetwatch {

namespace {

using json = nlohmann::json;

// The value under the first key, or under the second only when the first is
// absent.
const json* lookup(const json& row, const char* first, const char* second) {
  if (auto it = row.find(first); it != row.end()) return &*it;
  if (second != nullptr) {
    if (auto it = row.find(second); it != row.end()) return &*it;
  }
  return nullptr;
}

std::optional<bool> boolean_at(const json& row, const char* first, const char* second) {
  const json* v = lookup(row, first, second);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A whole number that fits in 64 signed bits, raised to `floor` and held to
// a day (negative values come out at the floor).
std::optional<std::int64_t> interval_at(const json& row, const char* first, const char* second,
                                        std::int64_t floor) {
  const json* v = lookup(row, first, second);
  if (v == nullptr) return std::nullopt;
  std::int64_t n;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  return std::clamp(n, floor, MAX_INTERVAL_SECS);
}

}  // namespace

void apply_transport_settings(const json& answer, TransportSettings& settings, SharedGovernor& governor) {
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return;
  const json& row = answer[0];
  using std::chrono::milliseconds;
  using std::chrono::seconds;

  if (auto v = boolean_at(row, "agent_use_nats_jetstream", "use_jetstream")) settings.use_jetstream = *v;
  if (auto v = boolean_at(row, "agent_http_polling_fallback_enabled", "fallback_enabled")) {
    settings.fallback_enabled = *v;
  }
  if (auto v = interval_at(row, "agent_http_polling_interval_sec", "fallback_interval_sec", 1)) {
    settings.http_polling_interval = static_cast<std::uint64_t>(*v);
  }
  if (auto v = interval_at(row, "agent_telemetry_interval_sec", "telemetry_interval_sec", 5)) {
    settings.telemetry_interval = static_cast<std::uint64_t>(*v);
  }
  if (auto v = interval_at(row, "agent_local_poll_interval_sec", nullptr, 1)) {
    governor.with([&](auto& g) { g.battery_eco_interval = milliseconds(seconds(*v)); });
  }
  if (auto v = interval_at(row, "nats_telemetry_sec", nullptr, 1)) {
    governor.with([&](auto& g) { g.ac_background_interval = milliseconds(seconds(*v)); });
  }
  if (auto v = interval_at(row, "browser_ping_interval_sec", nullptr, 1)) {
    governor.with([&](auto& g) {
      g.while_watching_interval = milliseconds(seconds(*v));
      g.presence_window = std::max<std::chrono::steady_clock::duration>(seconds(3 * *v), seconds(10));
    });
  }
}

asio::awaitable<void> fetch_transport_settings(fenlatch_core::http::SharedHttpClient client, CloudCredentials creds,
                                               TransportSettings& settings, SharedGovernor& governor) {
  auto answer = co_await fenlatch_core::supabase::postgrest_get(std::move(client), creds.base_url, creds.anon_key,
                                                                creds.access_token, "realtime_transport_settings",
                                                                "id=eq.1&select=*");
  if (!answer) co_return;
  apply_transport_settings(*answer, settings, governor);
}

}  // namespace fleetwatch
