#include "service.hpp"

#include <chrono>
#include <memory>

#include "fenlatch_core/bus_connector.hpp"
#include "fenlatch_core/daemon_logging.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "fenlatch_core/heartbeat.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/shutdown_listener.hpp"
#include "fenlatch_core/task.hpp"
#include "health.hpp"
#include "log.hpp"

namespace patchwarden {

namespace bus = fenlatch_core::bus;
namespace runtime = fenlatch_core::runtime;
using fenlatch_core::Status;

namespace {

// Well inside the server's acknowledgement wait (30 s): a slow download must
// not make the server hand the same update out again while it runs.
constexpr auto IN_PROGRESS_PERIOD = std::chrono::seconds(10);

}  // namespace

asio::awaitable<Status> set_up_update_stream(bus::JetStream js) {
  auto stream_config = update_stream_config();
  auto stream = co_await js.get_or_create_stream(std::move(stream_config));
  if (!stream) co_return stream.error();
  auto consumer_config = update_consumer_config();
  std::string stream_name = UPDATE_STREAM_NAME;
  auto consumer = co_await js.get_or_create_consumer(std::move(stream_name), std::move(consumer_config));
  if (!consumer) co_return consumer.error();
  co_return Status{};
}

bus::StreamConfig update_stream_config() {
  bus::StreamConfig c;
  c.name = UPDATE_STREAM_NAME;
  c.subjects = {UPDATE_SUBJECT};
  return c;
}

bus::ConsumerConfig update_consumer_config() {
  bus::ConsumerConfig c;
  c.durable = UPDATE_CONSUMER_NAME;
  c.max_deliver = MAX_UPDATE_DELIVERIES;
  return c;
}

asio::awaitable<void> run_update_consumer_loop(bus::PullConsumer& updates, bus::Client client,
                                               UpdateSettings settings) {
  // The update stream keeps every request it was given, and a consumer made
  // anew (after a lost acknowledgement, or a program that died while its
  // consumer was being made again) hands them out again: what was done is
  // recorded, and such a delivery is only acknowledged.
  if (!settings.handled) settings.handled = std::make_shared<const bus::HandledCommands>(UPDATE_STREAM_NAME);
  bus::HandledGuard guard;
  guard.handled = settings.handled;
  if (auto js = client.jetstream(std::chrono::seconds(5))) guard.js = *js;
  auto shared = std::make_shared<const UpdateSettings>(std::move(settings));
  bus::MessageHandler handle = [client, shared](const bus::Message& msg) -> asio::awaitable<void> {
    return apply_update_command(client, msg, *shared);
  };
  co_await bus::consume_one_at_a_time(updates, log(), std::move(handle), IN_PROGRESS_PERIOD,
                                      /*stop_on_error=*/false, std::move(guard));
}

asio::awaitable<Status> run_monitor_updater() {
  namespace telemetry = fenlatch_core::telemetry;
  fenlatch_core::utils::init_daemon_logging_and_panic_hook(DISPLAY_NAME);
  log().info("=== fenLatch Local Agent Monitor & Updater Service Started ===");
  // Before anything can replace it.
  UpdateSettings settings;
  settings.target = own_program_file();
  settings.sender_id = make_sender_id();
  // A download that a killed process left beside the program file would
  // stay there for good: no later update uses its name again.
  auto sweep = [target = settings.target] { return remove_stale_partial_downloads(target); };
  const auto stale = co_await runtime::run_blocking(std::move(sweep));
  for (const auto& path : stale) log().info("Removed a partial update download left by an earlier run: {}", path.string());

  bus::Client client = co_await telemetry::connect_to_nats_bus(DISPLAY_NAME);
  auto ex = co_await asio::this_coro::executor;
  // This program's own "restart_requested" and "update_pending" travel on
  // the same connection and must not end it; any other request does.
  telemetry::RequestFilter own = [sender = settings.sender_id](const bus::Message& m) {
    return is_own_request(m, sender);
  };
  // A stop in the middle of an update download takes the partial file
  // with it.
  telemetry::spawn_micro_daemon_shutdown_listener_ignoring(ex, client, DISPLAY_NAME, std::move(own),
                                                           [] { remove_partial_downloads_for_stop(); });
  telemetry::spawn_micro_daemon_heartbeat_task(ex, client, OWN_HEARTBEAT_ID, 5);

  auto table = std::make_shared<HeartbeatTable>();
  auto heartbeats = client.subscribe(HEARTBEAT_SUBJECTS, ex);
  if (!heartbeats) co_return heartbeats.error();
  runtime::spawn_task(ex, "heartbeat recorder",
                      record_heartbeats(std::move(*heartbeats), table, monotonic_clock()));
  runtime::spawn_task(ex, "heartbeat deadline watcher",
                      watch_heartbeat_deadlines(client, table, monotonic_clock()));

  auto restarts = client.subscribe(RESTART_ENGINES_SUBJECT, ex);
  if (!restarts) co_return restarts.error();
  RestartSettings restart_settings;
  restart_settings.sender_id = settings.sender_id;
  runtime::spawn_task(ex, "restart handler",
                      handle_restart_engines(client, std::move(*restarts), std::move(restart_settings)));

  auto alerts = client.subscribe(HEALTH_ALERT_SUBJECT, ex);
  if (!alerts) co_return alerts.error();
  runtime::spawn_task(ex, "health alert handler", handle_health_alerts(client, std::move(*alerts)));

  auto js = client.jetstream(std::chrono::seconds(5));
  if (!js) co_return js.error();
  Status made = co_await set_up_update_stream(*js);
  if (!made) co_return made.error();
  bus::PullOptions pull;  // batches of 200, 30 s expiry, idle heartbeat
  bus::PullConsumer::SetUp set_up = [js = *js] { return set_up_update_stream(js); };
  auto updates = co_await js->pull_subscribe(UPDATE_STREAM_NAME, UPDATE_CONSUMER_NAME, pull, std::move(set_up));
  if (!updates) co_return updates.error();
  log().info("Listening for system binary update commands on 'apply.update'...");
  co_await run_update_consumer_loop(*updates, client, std::move(settings));
  co_return Status{};
}

}  // namespace patchwarden
