#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/heartbeat.hpp"

#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"

namespace fenlatch_core::telemetry {

namespace {

constexpr log::Target HEARTBEAT_LOG{"fenlatch_core::telemetry"};

std::string heartbeat_payload(std::uint64_t uptime_seconds) {
  return "{\"status\":\"alive\",\"uptime_seconds\":" + std::to_string(uptime_seconds) + "}";
}

// A sleep after each publish rather than a fixed-rate timer: the spacing is
// the period plus the publish, and missed periods are not caught up.
asio::awaitable<void> run_micro_daemon_heartbeat_loop(bus::Client client, std::string heartbeat_id,
                                                      std::chrono::seconds period, HeartbeatClock clock) {
  const auto start = clock.now();
  const std::string subject = fenlatch_core::subjects::HEARTBEAT_PREFIX + heartbeat_id;
  for (;;) {
    const auto now = clock.now();
    const std::uint64_t uptime =
        now > start ? static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(now - start).count())
                    : 0;
    auto sent = client.publish(subject, heartbeat_payload(uptime));
    if (!sent)
      HEARTBEAT_LOG.error("Failed to publish heartbeat for {}: {}", heartbeat_id, sent.error().message);
    co_await clock.sleep(period);
  }
}

}  // namespace

runtime::TaskHandle spawn_micro_daemon_heartbeat_task_for_test(const asio::any_io_executor& ex,
                                                               bus::Client client, std::string heartbeat_id,
                                                               std::uint64_t period_secs,
                                                               HeartbeatClock clock) {
  auto period = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(period_secs));
  return runtime::spawn_task(
      ex, "heartbeat",
      run_micro_daemon_heartbeat_loop(std::move(client), std::move(heartbeat_id), period, std::move(clock)));
}

runtime::TaskHandle spawn_micro_daemon_heartbeat_task(const asio::any_io_executor& ex, bus::Client client,
                                                      std::string heartbeat_id, std::uint64_t period_secs) {
  // steady_clock does not count time the machine spends asleep, which is
  // what uptime here means.
  HeartbeatClock clock{[] { return std::chrono::steady_clock::now(); },
                       [](std::chrono::steady_clock::duration d) { return runtime::sleep_for(d); }};
  return spawn_micro_daemon_heartbeat_task_for_test(ex, std::move(client), std::move(heartbeat_id),
                                                    period_secs, std::move(clock));
}

}  // namespace fenlatch_core::telemetry
