#include "service.hpp"

#include <chrono>
#include <memory>

#include "control.hpp"
#include "fenlatch_core/bus_connector.hpp"
#include "fenlatch_core/daemon_logging.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "fenlatch_core/heartbeat.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/shutdown_listener.hpp"
#include "fenlatch_core/task.hpp"
#include "log.hpp"

namespace rootsmith {

namespace bus = fenlatch_core::bus;
namespace runtime = fenlatch_core::runtime;
using fenlatch_core::Status;

namespace {

// Well inside the server's acknowledgement wait (30 s), so that a long
// diagnostics run (many disks, or one that has to be stopped at its limit)
// does not make the server hand the same trigger out again meanwhile.
constexpr auto IN_PROGRESS_PERIOD = std::chrono::seconds(10);

// A "trigger.smartctl" message runs diagnostics to their end and is then
// acknowledged; any other subject is acknowledged unrun.
asio::awaitable<void> handle_trigger(const bus::Message& msg, bus::Client client, DiagnosticsLimits limits,
                                     const bus::HandledCommands& handled) {
  if (msg.subject() != SMARTCTL_TRIGGER_SUBJECT) {
    log().info("Unknown trigger subject: {}", msg.subject());
    (void)co_await bus::acknowledge_handled(msg, &handled, log());
    co_return;
  }
  co_await run_smartctl_diagnostics_for_test(std::move(client), limits);
  (void)co_await bus::acknowledge_handled(msg, &handled, log());
}

}  // namespace

bus::StreamConfig trigger_stream_config() {
  bus::StreamConfig c;
  c.name = TRIGGER_STREAM_NAME;
  c.subjects = {SMARTCTL_TRIGGER_SUBJECT};
  c.storage = bus::StorageType::File;
  c.retention = bus::Retention::WorkQueue;
  return c;
}

bus::ConsumerConfig trigger_consumer_config() {
  bus::ConsumerConfig c;
  c.durable = TRIGGER_CONSUMER_NAME;
  c.max_deliver = MAX_TRIGGER_DELIVERIES;
  return c;
}

asio::awaitable<void> run_trigger_consumer_loop(bus::PullConsumer& triggers, bus::Client client,
                                                DiagnosticsLimits limits) {
  // A consumer made anew from before an acknowledgement the server had not
  // applied yet hands that trigger out again: what was run is recorded, and
  // such a delivery is only acknowledged.
  auto handled = std::make_shared<const bus::HandledCommands>(TRIGGER_STREAM_NAME);
  bus::HandledGuard guard;
  guard.handled = handled;
  if (auto js = client.jetstream(std::chrono::seconds(5))) guard.js = *js;
  bus::MessageHandler handle = [client, limits, handled](const bus::Message& msg) -> asio::awaitable<void> {
    return handle_trigger(msg, client, limits, *handled);
  };
  co_await bus::consume_one_at_a_time(triggers, log(), std::move(handle), IN_PROGRESS_PERIOD,
                                      /*stop_on_error=*/false, std::move(guard));
}

asio::awaitable<Status> set_up_trigger_stream(bus::JetStream js) {
  auto stream_config = trigger_stream_config();
  auto stream = co_await js.get_or_create_stream(std::move(stream_config));
  if (!stream) co_return stream.error();
  bus::ResumeNotice notice = [](std::int64_t unacknowledged, std::uint64_t restart_at) {
    log().warn("Consumer {} holds {} unacknowledged triggers from an earlier run; recreating it from stream "
               "sequence {} so that they are handled now.",
               TRIGGER_CONSUMER_NAME, unacknowledged, restart_at);
  };
  auto consumer_config = trigger_consumer_config();
  auto consumer = co_await bus::get_or_create_consumer_resuming(js, *stream, std::move(consumer_config),
                                                                 std::move(notice));
  if (!consumer) co_return consumer.error();
  co_return Status{};
}

asio::awaitable<Status> run_elevated_helper_service() {
  namespace telemetry = fenlatch_core::telemetry;
  fenlatch_core::utils::init_daemon_logging_and_panic_hook(DISPLAY_NAME);
  log().info("=== fenLatch Local Agent Elevated Helper Service Started (Phase 2) ===");

  bus::Client client = co_await telemetry::connect_to_nats_bus(SERVICE_DISPLAY_NAME);
  auto ex = co_await asio::this_coro::executor;
  telemetry::spawn_micro_daemon_shutdown_listener(ex, client, SERVICE_DISPLAY_NAME);
  const auto started = std::chrono::steady_clock::now();
  telemetry::spawn_micro_daemon_heartbeat_task(ex, client, HEARTBEAT_ID, 5);

  const DiagnosticsLimits limits;
  // The subscriptions are made here, before the stream requests below, so
  // that they stand at the server once start-up is over.
  if (auto triggers = subscribe_smartctl_triggers(client, ex)) {
    runtime::spawn_task(ex, "smartctl trigger listener", serve_smartctl_triggers(std::move(*triggers), client, limits));
  }
  const ControlLimits control_limits;
  if (auto requests = subscribe_gui_control(client, ex)) {
    runtime::spawn_task(ex, "GUI control listener", serve_gui_control(std::move(*requests), client, started, control_limits));
  }

  auto js = client.jetstream(std::chrono::seconds(5));
  if (!js) co_return js.error();
  Status made = co_await set_up_trigger_stream(*js);
  if (!made) co_return made.error();
  bus::PullOptions pull;  // batches of 200, 30 s expiry, idle heartbeat
  bus::PullConsumer::SetUp set_up = [js = *js] { return set_up_trigger_stream(js); };
  auto triggers = co_await js->pull_subscribe(TRIGGER_STREAM_NAME, TRIGGER_CONSUMER_NAME, pull, std::move(set_up));
  if (!triggers) co_return triggers.error();
  log().info("rootsmith starting (Elevated System & SMARTctl Diagnostics Service)...");
  co_await run_trigger_consumer_loop(*triggers, client, limits);
  co_return Status{};
}

}  // namespace rootsmith
