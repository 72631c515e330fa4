#include "nats_listener.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <cstdio>

#include "fenlatch_core/heartbeat.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"

namespace snapwright {

namespace bus = fenlatch_core::bus;
namespace runtime = fenlatch_core::runtime;

namespace {

constexpr fenlatch_core::log::Target LOG{"snapwright::nats_listener"};

void print_err(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

asio::awaitable<void> listen_shutdown_requests(bus::Client client, std::shared_ptr<const control::ControlContext> ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto sub = client.subscribe("system.shutdown_request", executor);
  if (!sub) co_return;
  auto msg = co_await sub->next();
  if (!msg) co_return;
  LOG.info("[Backup Service] Received NATS system.shutdown_request signal. Initiating graceful shutdown...");
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto locked = co_await ctx->slot->lock();
    flag = locked->shutdown_flag;
    if (locked->cancel_sender) {
      LOG.info("[Backup Service] Cancelling active backup job run due to shutdown request.");
      (void)locked.fire_cancel();
    }
  }
  if (flag) flag->store(true);
  co_await runtime::sleep_for(std::chrono::milliseconds(500));
  fenlatch_core::Status flushed = co_await client.flush();
  (void)flushed;
  // The cancelled engine has had its half second; whatever is left must not
  // outlive the worker holding a repository lock.
  fenlatch_core::process::kill_running_children();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

asio::awaitable<void> handle_nats_request(bus::Message message, bus::Client client,
                                          std::shared_ptr<const control::ControlContext> ctx) {
  auto request = fenlatch_core::control::read_control_request(message.data());
  const bool has_reply = !message.reply().empty();
  if (!request) {
    if (has_reply) (void)client.respond(message, fenlatch_core::control::BAD_REQUEST_REPLY);
    co_return;
  }
  control::ControlResponse response = co_await control::handle_control_request(*request, *ctx);
  if (has_reply) (void)client.respond(message, fenlatch_core::control::write_control_response(response));
}

asio::awaitable<void> run_daemon_control_loop(std::shared_ptr<const control::ControlContext> ctx,
                                              std::string bus_url) {
  auto executor = co_await asio::this_coro::executor;
  bus::Client client;
  for (;;) {
    bus::ConnectOptions options(bus_url, ctx->security_token ? *ctx->security_token : std::string());
    auto connected = co_await bus::Client::connect(options);
    if (connected) {
      client = std::move(connected).value();
      break;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(500));
  }
  std::fputs("[Daemon] Active on NATS topic 'daemon.backup.control'\n", stdout);
  std::fflush(stdout);
  auto sub = client.queue_subscribe(CONTROL_SUBJECT, CONTROL_QUEUE, executor);
  if (!sub) {
    print_err("[Daemon Error] Failed to subscribe to NATS control channel: " + sub.error().message);
    co_return;
  }
  for (;;) {
    std::optional<bus::Message> msg = co_await sub->next();
    if (!msg) break;
    auto handled = handle_nats_request(std::move(*msg), client, ctx);
    runtime::spawn_task(executor, "control request", std::move(handled));
  }
  // The subscription ended: no more requests; the task idles until the
  // process ends.
  asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> run_nats_listener(std::shared_ptr<const control::ControlContext> ctx, std::string bus_url,
                                        ListenerExtension extension) {
  auto executor = co_await asio::this_coro::executor;
  bus::ConnectOptions options(bus_url, ctx->security_token ? *ctx->security_token : std::string());
  auto connected = co_await bus::Client::connect(options);
  if (!connected) co_return;
  bus::Client client = std::move(connected).value();
  LOG.info("[Backup Service] Subscribed to NATS control channels.");
  fenlatch_core::telemetry::spawn_micro_daemon_heartbeat_task(executor, client, HEARTBEAT_ID, 5);
  runtime::spawn_task(executor, "shutdown requests", listen_shutdown_requests(client, ctx));
  runtime::spawn_task(executor, "control loop", run_daemon_control_loop(ctx, bus_url));
  if (extension) extension(executor, client, *ctx);
}

}  // namespace snapwright
