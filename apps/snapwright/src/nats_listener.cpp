#include "nats_listener.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <cstdio>

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/active_job_slot.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/heartbeat.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright {

namespace bus = fenlatch_core::bus;
namespace runtime = fenlatch_core::runtime;

namespace {

constexpr fenlatch_core::log::Target LISTENER_LOG{"snapwright::nats_listener"};

void print_err(const std::string& line) { fenlatch_core::utils::print_error_line(line); }

asio::awaitable<void> listen_shutdown_requests(bus::Client client, std::shared_ptr<const control::ControlContext> ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto sub = client.subscribe(fenlatch_core::subjects::SHUTDOWN_REQUEST, executor);
  if (!sub) co_return;
  auto msg = co_await sub->next();
  if (!msg) co_return;
  LISTENER_LOG.info(
      "[Backup Service] Received NATS system.shutdown_request signal. Initiating graceful shutdown...");
  {
    // Stopping first, then the cancel, under one hold of the lock: no job or
    // maintenance run can take the slot after the running one was told to
    // stop, only to be killed with the process holding a repository lock.
    auto locked = co_await ctx->slot->lock();
    if (locked->shutdown_flag) locked->shutdown_flag->store(true);
    if (locked->cancel_sender) {
      LISTENER_LOG.info("[Backup Service] Cancelling active backup job run due to shutdown request.");
      (void)locked.fire_cancel();
    }
  }
  co_await runtime::sleep_for(std::chrono::milliseconds(500));
  fenlatch_core::Status flushed = co_await client.flush();
  (void)flushed;
  // The cancelled engine has had its half second; whatever is left must not
  // outlive the worker holding a repository lock.
  fenlatch_core::process::kill_running_children();
  std::fflush(nullptr);
  std::_Exit(0);
}

// A reply above the bus's maximum payload with the texts of its "stats" (an
// engine's output) cut until it fits. Whether the command succeeded, its exit
// code and every other member stay as they were: a command that ran is not
// reported as failed because it said too much. Nothing when cutting those
// texts is not enough.
std::optional<std::string> cut_reply_to_payload(control::ControlResponse response, std::size_t written_size,
                                                std::size_t limit) {
  const std::string note = "Reply too large: " + std::to_string(written_size) +
                           " bytes exceed the bus's maximum payload of " + std::to_string(limit) +
                           " bytes; the output is cut to fit";
  response.message = response.message ? *response.message + "; " + note : note;
  // Escapes make a written text longer than its bytes, so one cut by the
  // excess may not be enough; each round cuts at least the excess.
  for (int round = 0; round < 32; ++round) {
    std::string text = fenlatch_core::control::write_control_response(response);
    if (text.size() <= limit) return text;
    if (!response.stats || !response.stats->is_object()) return std::nullopt;
    std::string* longest = nullptr;
    for (auto& member : response.stats->items()) {
      if (!member.value().is_string()) continue;
      std::string& candidate = member.value().get_ref<std::string&>();
      if (longest == nullptr || candidate.size() > longest->size()) longest = &candidate;
    }
    if (longest == nullptr || longest->empty()) return std::nullopt;
    const std::size_t excess = text.size() - limit;
    std::size_t keep = longest->size() > excess ? longest->size() - excess : 0;
    // Never half a character: the cut text stays UTF-8.
    while (keep > 0 && (static_cast<unsigned char>((*longest)[keep]) & 0xC0) == 0x80) --keep;
    longest->resize(keep);
  }
  return std::nullopt;
}

// A burst of requests leaves the memory of their tasks with the allocator,
// which keeps it; once the burst is over it is handed back, when at least
// this many requests have passed since the last time, so a steady trickle
// does not pay for it every time.
constexpr std::size_t RELEASE_AFTER_REQUESTS = 256;

struct RequestBacklog {
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> since_release{0};
};

asio::awaitable<void> handle_counted_request(bus::Message message, bus::Client client,
                                             std::shared_ptr<const control::ControlContext> ctx,
                                             std::shared_ptr<RequestBacklog> backlog) {
  bool last = false;
  {
    struct Done {
      RequestBacklog& backlog;
      bool& last;
      ~Done() { last = backlog.in_flight.fetch_sub(1) == 1; }
    } done{*backlog, last};
    asio::awaitable<void> handled = handle_nats_request(std::move(message), std::move(client), std::move(ctx));
    co_await std::move(handled);
  }
  if (!last || backlog->since_release.load() < RELEASE_AFTER_REQUESTS) co_return;
  backlog->since_release.store(0);
  auto release = [] { runtime::release_free_memory(); };
  co_await runtime::run_blocking(release);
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
  if (!has_reply) co_return;
  std::string reply = fenlatch_core::control::write_control_response(response);
  // The server drops a message above its maximum payload and the requester
  // would only see a time-out: such a reply travels with its output cut, and
  // says so; only when that cannot make it fit is it replaced by an error
  // that says why.
  const std::int64_t limit = client.max_payload();
  if (limit > 0 && reply.size() > static_cast<std::uint64_t>(limit)) {
    const std::size_t bus_limit = static_cast<std::size_t>(limit);
    std::optional<std::string> cut = cut_reply_to_payload(std::move(response), reply.size(), bus_limit);
    if (cut) {
      LISTENER_LOG.warn(
          "[Daemon] Reply of {} bytes to {} exceeds the bus's maximum payload of {} bytes; its output is cut to fit",
          reply.size(), fenlatch_core::utils::quote_debug(request->command), limit);
      reply = std::move(*cut);
    } else {
      LISTENER_LOG.error(
          "[Daemon] Reply of {} bytes to {} exceeds the bus's maximum payload of {} bytes; answering with an "
          "error",
          reply.size(), fenlatch_core::utils::quote_debug(request->command), limit);
      reply = fenlatch_core::control::write_control_response(control::ControlResponse::failure(
          "Reply too large: " + std::to_string(reply.size()) + " bytes exceed the bus's maximum payload of " +
          std::to_string(limit) + " bytes"));
    }
  }
  (void)client.respond(message, reply);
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
  fenlatch_core::utils::print_line("[Daemon] Active on NATS topic 'daemon.backup.control'");
  auto sub = client.queue_subscribe(CONTROL_SUBJECT, CONTROL_QUEUE, executor);
  if (!sub) {
    print_err("[Daemon Error] Failed to subscribe to NATS control channel: " + sub.error().message);
    co_return;
  }
  auto backlog = std::make_shared<RequestBacklog>();
  for (;;) {
    std::optional<bus::Message> msg = co_await sub->next();
    if (!msg) break;
    backlog->in_flight.fetch_add(1);
    backlog->since_release.fetch_add(1);
    auto handled = handle_counted_request(std::move(*msg), client, ctx, backlog);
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
  LISTENER_LOG.info("[Backup Service] Subscribed to NATS control channels.");
  // A cloud job's progress copy goes out through the holder's client; the
  // holder is made empty with the slot and this is the worker's own
  // connection, which stays for the life of the process.
  fenlatch_core::jobs::SharedBusClientHandle shared_bus;
  {
    auto locked = co_await ctx->slot->lock();
    shared_bus = locked->shared_bus;
  }
  if (shared_bus) {
    std::optional<bus::Client> own_client = client;
    asio::awaitable<void> stored = shared_bus->set(std::move(own_client));
    co_await std::move(stored);
  }
  fenlatch_core::telemetry::spawn_micro_daemon_heartbeat_task(executor, client, HEARTBEAT_ID, 5);
  runtime::spawn_task(executor, "shutdown requests", listen_shutdown_requests(client, ctx));
  runtime::spawn_task(executor, "control loop", run_daemon_control_loop(ctx, bus_url));
  if (extension) extension(executor, client, *ctx);
}

}  // namespace snapwright
