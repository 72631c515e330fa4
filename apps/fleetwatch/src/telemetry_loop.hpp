#pragma once
// The telemetry loop: every pass reads the configuration, fetches the cloud's
// transport settings when due, samples the host, lets the governor pick the
// mode, and sends the record to the key-value bucket, the per-node subject,
// the database writer, the flight record and the cloud; then it asks for
// SMART diagnostics when a minute has passed and sleeps for the mode's
// period.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/host_info.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/power.hpp"
#include "pass_config.hpp"
#include "sampler.hpp"
#include "shared_state.hpp"
#include "telemetry_bucket.hpp"
#include "transport_settings.hpp"

namespace fleetwatch {

struct LoopClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;

  static LoopClock real();
};

// A cloud request of a pass never holds the loop longer than this.
inline constexpr std::chrono::milliseconds CLOUD_TIME_LIMIT{10'000};

struct LoopParts {
  fenlatch_core::bus::Client client;
  TelemetryBucket bucket;
  std::shared_ptr<SharedState> shared;
  std::shared_ptr<fenlatch_core::host::HostReader> reader;
  StaticFacts facts;
  LoopClock clock = LoopClock::real();
  // The agent's start instant; its own uptime counts from here.
  std::chrono::steady_clock::time_point started;
  // Defaults: the power reader on the blocking pool; the databases.
  std::function<asio::awaitable<fenlatch_core::power::PowerStatus>()> power;
  std::function<asio::awaitable<PassConfig>()> read_config;
  std::chrono::milliseconds cloud_time_limit = CLOUD_TIME_LIMIT;
};

class TelemetryLoop {
 public:
  // Refreshes processor usage once and takes the first sample's base instant.
  explicit TelemetryLoop(LoopParts parts);

  // Waits 500 ms and sets the loop's timers; then passes for ever.
  asio::awaitable<void> run();

  // The two halves of run(), for tests that drive passes one at a time.
  asio::awaitable<void> start();
  // One pass; yields how long to sleep before the next.
  asio::awaitable<std::chrono::milliseconds> run_pass();

  const TransportSettings& settings() const { return settings_; }
  std::uint64_t pass_counter() const { return pass_counter_; }
  // Health snapshot pushes started and not yet ended.
  int pushes_in_flight() const { return pushes_in_flight_->load(); }

 private:
  using Clock = std::chrono::steady_clock;

  asio::awaitable<void> send_record(const PassConfig& config);
  fenlatch_core::http::SharedHttpClient http();

  LoopParts parts_;
  HostSampler sampler_;
  TransportSettings settings_;
  std::uint64_t pass_counter_ = 0;
  Clock::time_point last_push_;
  bool pushed_once_ = false;
  Clock::time_point last_eco_write_;
  Clock::time_point last_smart_trigger_;
  fenlatch_core::http::SharedHttpClient http_;
  bool http_failed_ = false;
  std::string warned_node_id_;
  std::shared_ptr<std::atomic<int>> pushes_in_flight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace fleetwatch
