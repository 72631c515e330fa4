#include "service.hpp"

#include <memory>

#include "fenlatch_core/bus_connector.hpp"
#include "fenlatch_core/daemon_logging.hpp"
#include "fenlatch_core/heartbeat.hpp"
#include "fenlatch_core/host_info.hpp"
#include "fenlatch_core/shutdown_listener.hpp"
#include "fenlatch_core/task.hpp"
#include "log.hpp"
#include "presence.hpp"
#include "smart_forwarder.hpp"
#include "telemetry_bucket.hpp"
#include "telemetry_loop.hpp"

namespace fleetwatch {

namespace bus = fenlatch_core::bus;
namespace telemetry = fenlatch_core::telemetry;
using fenlatch_core::runtime::spawn_task;

asio::awaitable<void> run_telemetry_service() {
  fenlatch_core::utils::init_daemon_logging_and_panic_hook(DISPLAY_NAME);
  log().info("=== fenLatch Local Telemetry Service Started ===");

  bus::Client client = co_await telemetry::connect_to_nats_bus(DISPLAY_NAME);
  auto ex = co_await asio::this_coro::executor;
  telemetry::spawn_micro_daemon_shutdown_listener(ex, client, DISPLAY_NAME);

  auto js = client.jetstream(std::chrono::seconds(5));
  if (!js) {
    log().error("Failed to create KV: {}", js.error().message);
    co_return;
  }
  auto bucket = co_await TelemetryBucket::open(*js, BUCKET);
  if (!bucket) {
    log().error("Failed to create KV: {}", bucket.error().message);
    co_return;
  }

  const StaticFacts facts = StaticFacts::from(fenlatch_core::host::read_host_facts());
  // Lists the disks and sensors once; later passes only refresh them.
  auto reader = std::make_shared<fenlatch_core::host::HostReader>();
  const auto started = std::chrono::steady_clock::now();

  auto shared = std::make_shared<SharedState>();
  spawn_task(ex, "heartbeat collector", collect_micro_daemon_heartbeats(client, shared));
  telemetry::spawn_micro_daemon_heartbeat_task(ex, client, HEARTBEAT_ID, 5);
  spawn_task(ex, "SMART forwarder", forward_smartctl_diagnostics(client, shared));
  spawn_task(ex, "presence watcher", watch_spectator_presence(client, shared));
  log().info("Starting autonomous telemetry loop with dynamic 4-mode governor...");

  LoopParts parts;
  parts.client = client;
  parts.bucket = *bucket;
  parts.shared = shared;
  parts.reader = reader;
  parts.facts = facts;
  parts.started = started;
  TelemetryLoop loop(std::move(parts));
  co_await loop.run();
}

}  // namespace fleetwatch
