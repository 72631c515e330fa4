#include "fenlatch_core/daemon_logging.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/shutdown_listener.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"

namespace fenlatch_core::telemetry {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target SHUTDOWN_LOG{"fenlatch_core::telemetry"};
constexpr const char* SHUTDOWN_SUBJECT = fenlatch_core::subjects::SHUTDOWN_REQUEST;

enum class Trigger { Bus, Term, Int };

Trigger from_signal(int sig) { return sig == SIGTERM ? Trigger::Term : Trigger::Int; }

// The first request that `ignore` does not pass over; returns also when the
// subscription ends, which counts as a request.
asio::awaitable<void> next_request(std::shared_ptr<bus::Subscription> requests, RequestFilter ignore) {
  for (;;) {
    auto msg = co_await requests->next();
    if (!msg || !ignore || !ignore(*msg)) co_return;
  }
}

asio::awaitable<void> run_shutdown_listener(bus::Client client, std::string display_name,
                                            CleanupAction cleanup, std::shared_ptr<asio::signal_set> signals,
                                            std::shared_ptr<bus::Subscription> requests,
                                            RequestFilter ignore) {
  Trigger trigger;
  if (requests) {
    // The payload is never read.
    auto first =
        co_await (signals->async_wait(asio::use_awaitable) || next_request(requests, std::move(ignore)));
    trigger = first.index() == 0 ? from_signal(std::get<0>(first)) : Trigger::Bus;
  } else {
    trigger = from_signal(co_await signals->async_wait(asio::use_awaitable));
  }

  switch (trigger) {
    case Trigger::Bus:
      SHUTDOWN_LOG.info("[Shutdown Handler] Received NATS system shutdown request. Exiting {} cleanly...",
                        display_name);
      break;
    case Trigger::Term:
      SHUTDOWN_LOG.info("[Shutdown Handler] Received OS SIGTERM signal. Exiting {} cleanly...", display_name);
      break;
    case Trigger::Int:
      SHUTDOWN_LOG.info("[Shutdown Handler] Received OS Ctrl+C / SIGINT signal. Exiting {} cleanly...",
                        display_name);
      break;
  }

  if (cleanup) {
    std::string failure;
    try {
      co_await runtime::run_blocking(std::move(cleanup));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) utils::report_panic("in the shutdown clean-up: " + failure);
  }

  // Whatever was published is handed to the server before the exit; the
  // outcome does not change the exit.
  (void)co_await client.flush();

  // The process ends here, at once: the other tasks are still running on
  // other threads, so neither they nor static objects are torn down, and
  // nothing would end the programs they started. Those are killed with their
  // process groups first: no child outlives its agent.
  process::kill_running_children();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

namespace {

runtime::TaskHandle spawn_listener(const asio::any_io_executor& ex, bus::Client client,
                                   std::string display_name, CleanupAction cleanup, RequestFilter ignore) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  std::error_code ignored;
  signals->add(SIGTERM, ignored);
  signals->add(SIGINT, ignored);
  std::shared_ptr<bus::Subscription> requests;
  if (auto sub = client.subscribe(SHUTDOWN_SUBJECT, ex))
    requests = std::make_shared<bus::Subscription>(std::move(*sub));
  return runtime::spawn_task(
      ex, "shutdown listener",
      run_shutdown_listener(std::move(client), std::move(display_name), std::move(cleanup),
                            std::move(signals), std::move(requests), std::move(ignore)));
}

}  // namespace

runtime::TaskHandle spawn_micro_daemon_shutdown_listener_with_cleanup(const asio::any_io_executor& ex,
                                                                      bus::Client client,
                                                                      std::string display_name,
                                                                      CleanupAction cleanup) {
  return spawn_listener(ex, std::move(client), std::move(display_name), std::move(cleanup), {});
}

runtime::TaskHandle spawn_micro_daemon_shutdown_listener_ignoring(const asio::any_io_executor& ex,
                                                                  bus::Client client,
                                                                  std::string display_name,
                                                                  RequestFilter ignore,
                                                                  CleanupAction cleanup) {
  return spawn_listener(ex, std::move(client), std::move(display_name), std::move(cleanup), std::move(ignore));
}

runtime::TaskHandle spawn_micro_daemon_shutdown_listener(const asio::any_io_executor& ex, bus::Client client,
                                                         std::string display_name) {
  return spawn_micro_daemon_shutdown_listener_with_cleanup(ex, std::move(client), std::move(display_name),
                                                           {});
}

}  // namespace fenlatch_core::telemetry
