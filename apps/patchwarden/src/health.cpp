#include "health.hpp"

#include <unistd.h>

#include <random>

#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "log.hpp"

namespace patchwarden {

namespace bus = fenlatch_core::bus;
namespace process = fenlatch_core::process;
namespace runtime = fenlatch_core::runtime;
using fenlatch_core::telemetry::HeartbeatClock;

namespace {

constexpr std::string_view HEARTBEAT_PREFIX = "heartbeat.";
// pkill only reads the process table; a pkill that hangs longer than this is
// given up on so that the restart cycle always ends.
constexpr auto FORCE_STOP_LIMIT = std::chrono::seconds(10);

}  // namespace

void HeartbeatTable::record(std::string id, Clock::time_point at) {
  std::lock_guard g(mu_);
  seen_.insert_or_assign(std::move(id), at);
}

std::optional<Clock::time_point> HeartbeatTable::last_seen(const std::string& id) const {
  std::lock_guard g(mu_);
  auto it = seen_.find(id);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

void HeartbeatTable::note_link(const bus::LinkState& link, Clock::time_point at) {
  std::lock_guard g(mu_);
  if (!link.connected) {
    link_down_ = true;
  } else if (link_down_ || link.reconnects != reconnects_) {
    // Back after a loss this program saw, or one that began and ended
    // between two looks.
    link_down_ = false;
    back_at_ = at;
  }
  reconnects_ = link.reconnects;
}

std::string heartbeat_id_of(std::string_view subject) {
  if (subject.substr(0, HEARTBEAT_PREFIX.size()) == HEARTBEAT_PREFIX)
    subject.remove_prefix(HEARTBEAT_PREFIX.size());
  return std::string(subject);
}

std::string health_alert_text(std::string_view id) { return "Daemon " + std::string(id) + " non-responsive"; }

bool alert_calls_for_restart(std::string_view text) {
  return text.find("non-responsive") != std::string_view::npos ||
         text.find("missed") != std::string_view::npos;
}

std::string make_sender_id() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  return "patchwarden-" + std::to_string(::getpid()) + "-" + std::to_string(dist(rd));
}

fenlatch_core::Status publish_own_shutdown_request(const bus::Client& client, const std::string& sender_id,
                                                   std::string_view payload) {
  const bus::Headers headers = {{SENDER_HEADER, sender_id}};
  return client.publish(SHUTDOWN_REQUEST_SUBJECT, payload, headers);
}

bool is_own_request(const bus::Message& msg, const std::string& sender_id) {
  return msg.header(SENDER_HEADER) == sender_id;
}

asio::awaitable<void> force_stop_program(std::string name) {
  auto run = [name = std::move(name)] {
    process::SpawnOptions o;
    o.argv = {"pkill", "-9", "-x", name};
    o.stdout_mode = process::Stdio::Null;
    o.stderr_mode = process::Stdio::Null;
    (void)process::run_capture(o, std::chrono::milliseconds(FORCE_STOP_LIMIT));
  };
  co_await runtime::run_blocking(std::move(run));
}

asio::awaitable<void> record_heartbeats(bus::Subscription heartbeats, std::shared_ptr<HeartbeatTable> table,
                                        HeartbeatClock clock) {
  for (;;) {
    auto msg = co_await heartbeats.next();
    if (!msg) co_return;
    table->record(heartbeat_id_of(msg->subject()), clock.now());
  }
}

asio::awaitable<bus::LinkState> look_at_link(bus::Client client) {
  bus::LinkState look = client.link_state();
  if (!look.connected) co_return look;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(LINK_ANSWER_LIMIT);
  const fenlatch_core::Status answered = co_await client.flush(limit);
  if (!answered) look.connected = false;
  co_return look;
}

asio::awaitable<void> watch_heartbeat_deadlines(bus::Client client, std::shared_ptr<HeartbeatTable> table,
                                                HeartbeatClock clock, LinkReader link) {
  if (!link) link = [client] { return look_at_link(client); };
  for (;;) {
    co_await clock.sleep(DEADLINE_CHECK_PERIOD);
    const bus::LinkState look = co_await link();
    table->note_link(look, clock.now());
    const auto late = table->late_ids(clock.now);
    for (const auto& id : late) {
      log().warn("Daemon '{}' heartbeat missed (>15s)! Triggering health recovery...", id);
      if (auto sent = client.publish(HEALTH_ALERT_SUBJECT, health_alert_text(id)); !sent) {
        log().error("Failed to publish health alert: {}", sent.error().message);
      }
    }
  }
}

asio::awaitable<void> handle_health_alerts(bus::Client client, bus::Subscription alerts) {
  for (;;) {
    auto msg = co_await alerts.next();
    if (!msg) co_return;
    const std::string_view text = msg->data();
    if (!fenlatch_core::utils::is_valid_utf8(text)) continue;
    log().warn(
        "[Monitor-Updater] Active health alert subscriber received alert: '{}'. Initiating micro-daemon "
        "recovery...",
        text);
    if (!alert_calls_for_restart(text)) continue;
    if (auto sent = client.publish(RESTART_ENGINES_SUBJECT, "health_alert_recovery"); !sent) {
      log().error("Failed to publish system.restart_engines from health alert handler: {}",
                  sent.error().message);
    }
  }
}

asio::awaitable<void> handle_restart_engines(bus::Client client, bus::Subscription requests,
                                             RestartSettings settings) {
  for (;;) {
    auto msg = co_await requests.next();
    if (!msg) co_return;
    log().info("Received 'system.restart_engines' command. Initiating clean micro-daemon restart cycle...");
    if (auto sent = publish_own_shutdown_request(client, settings.sender_id, "restart_requested"); !sent) {
      log().error("Failed to publish system.shutdown_request: {}", sent.error().message);
    }
    co_await runtime::sleep_for(settings.pause);
    for (const auto& name : settings.targets) {
      std::string target = name;
      co_await force_stop_program(std::move(target));
    }
    log().info("Micro-daemons terminated. Watchdog supervisor will now respawn clean instances.");
  }
}

HeartbeatClock monotonic_clock() {
  // steady_clock stands still while the machine sleeps, so a night asleep
  // never makes an agent late.
  return HeartbeatClock{[] { return Clock::now(); }, [](Clock::duration d) { return runtime::sleep_for(d); }};
}

}  // namespace patchwarden
