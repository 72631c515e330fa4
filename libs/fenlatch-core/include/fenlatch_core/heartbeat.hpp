#pragma once
// The agents' heartbeat: {"status":"alive","uptime_seconds":N} on
// "heartbeat.<id>" at once and then after every period.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/task.hpp"

namespace fenlatch_core::telemetry {

// Starts the heartbeat task on `ex`. The task keeps its share of the client
// and runs until the process ends; a failed publish is logged and the loop
// goes on.
runtime::TaskHandle spawn_micro_daemon_heartbeat_task(const asio::any_io_executor& ex, bus::Client client,
                                                      std::string heartbeat_id, std::uint64_t period_secs);

// The clock the heartbeat measures uptime on and sleeps with.
struct HeartbeatClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
};

runtime::TaskHandle spawn_micro_daemon_heartbeat_task_for_test(const asio::any_io_executor& ex,
                                                               bus::Client client, std::string heartbeat_id,
                                                               std::uint64_t period_secs,
                                                               HeartbeatClock clock);

}  // namespace fenlatch_core::telemetry
