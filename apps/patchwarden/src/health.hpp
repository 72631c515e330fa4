#pragma once
// The health chain: heartbeats are noted as they arrive, a watcher reports
// every agent silent for too long as a health alert, an alert about a silent
// agent becomes an engine-restart request, and a restart request asks every
// agent to stop and then force-stops the four other agents by name. The
// links talk to each other over the bus, through this process's one
// connection, so an alert from any program drives the same restart.

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/heartbeat.hpp"

namespace patchwarden {

using Clock = std::chrono::steady_clock;

inline constexpr const char* HEARTBEAT_SUBJECTS = fenlatch_core::subjects::HEARTBEATS;
inline constexpr const char* HEALTH_ALERT_SUBJECT = fenlatch_core::subjects::HEALTH_ALERT;
inline constexpr const char* RESTART_ENGINES_SUBJECT = fenlatch_core::subjects::RESTART_ENGINES;
inline constexpr const char* SHUTDOWN_REQUEST_SUBJECT = fenlatch_core::subjects::SHUTDOWN_REQUEST;
inline constexpr const char* OWN_HEARTBEAT_ID = "monitor_updater";
inline constexpr auto DEADLINE_CHECK_PERIOD = std::chrono::seconds(5);
// Strictly exceeded: an age of exactly this much is not late.
inline constexpr auto HEARTBEAT_DEADLINE = std::chrono::seconds(15);
inline constexpr auto RESTART_PAUSE = std::chrono::milliseconds(500);
// The program names of the four other agents, in the order they are stopped.
inline constexpr std::array<const char*, 4> FORCE_STOP_TARGETS = {"ledgerkeep", "fleetwatch", "rootsmith",
                                                                  "snapwright"};

// When each heartbeat id was last heard, on the monotonic clock (time the
// machine spends asleep never makes an agent late). Entries are never removed.
//
// Heartbeats reach this program only over its bus connection, so a silence
// while that connection is away, or while a hung server was being replaced,
// says nothing about the agents. While the connection is down no id is late,
// and once it is back every id's silence counts from when this program saw
// it back; an agent then has the whole deadline to be heard again.
class HeartbeatTable {
 public:
  void record(std::string id, Clock::time_point at);
  std::optional<Clock::time_point> last_seen(const std::string& id) const;
  // How this program's bus connection stood when looked at `at`: down, or up
  // with a count of reconnections that differs from the last look (the server
  // went away and came back in between).
  void note_link(const fenlatch_core::bus::LinkState& link, Clock::time_point at);
  // The ids other than this program's own whose age, read with `now` for
  // each entry, is more than the deadline; none while the connection is
  // down. Only copies ids under the lock.
  template <class Now>
  std::vector<std::string> late_ids(Now&& now) const {
    std::vector<std::string> out;
    std::lock_guard g(mu_);
    if (link_down_) return out;
    for (const auto& [id, at] : seen_) {
      const Clock::time_point since = back_at_ && *back_at_ > at ? *back_at_ : at;
      if (id != OWN_HEARTBEAT_ID && now() - since > HEARTBEAT_DEADLINE) out.push_back(id);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> seen_;
  bool link_down_ = false;
  std::uint64_t reconnects_ = 0;
  // When the connection was last seen back after losing the server.
  std::optional<Clock::time_point> back_at_;
};

// The id a heartbeat subject names: the subject without "heartbeat.".
std::string heartbeat_id_of(std::string_view subject);
// "Daemon {} non-responsive".
std::string health_alert_text(std::string_view id);
// Whether an alert's text reports a silent agent ("non-responsive" or
// "missed", letter case as written).
bool alert_calls_for_restart(std::string_view text);

// This process's own broadcasts on "system.shutdown_request" carry its
// sender id in this header, so that its own shutdown listener can pass over
// them while a request from any other program still ends it.
inline constexpr const char* SENDER_HEADER = "Fenlatch-Sender";
// A fresh id for this process.
std::string make_sender_id();
fenlatch_core::Status publish_own_shutdown_request(const fenlatch_core::bus::Client& client,
                                                   const std::string& sender_id, std::string_view payload);
bool is_own_request(const fenlatch_core::bus::Message& msg, const std::string& sender_id);

// How a restart cycle stops the agents: `stop` is run for each name of
// `targets` in order, one after the other, after `pause`.
struct RestartSettings {
  std::string sender_id;
  std::vector<std::string> targets{FORCE_STOP_TARGETS.begin(), FORCE_STOP_TARGETS.end()};
  Clock::duration pause = RESTART_PAUSE;
};

// SIGKILL to every process whose name is exactly `name` ("pkill -9 -x"),
// never a match on whole command lines, which would also take down any
// program that merely mentions the name. Waits for pkill (bounded); its
// outcome is not reported.
asio::awaitable<void> force_stop_program(std::string name);

asio::awaitable<void> record_heartbeats(fenlatch_core::bus::Subscription heartbeats,
                                        std::shared_ptr<HeartbeatTable> table,
                                        fenlatch_core::telemetry::HeartbeatClock clock);
// A server that does not answer within this long counts as away for that
// check: a hung server keeps the connection open while it carries nothing.
inline constexpr auto LINK_ANSWER_LIMIT = std::chrono::seconds(2);

// How the connection stands for one check.
using LinkReader = std::function<asio::awaitable<fenlatch_core::bus::LinkState>()>;
// The client's own state; when it says connected, the server must also
// answer a round trip within `LINK_ANSWER_LIMIT`, or the look says down.
asio::awaitable<fenlatch_core::bus::LinkState> look_at_link(fenlatch_core::bus::Client client);

// Runs for the life of the process: a check `DEADLINE_CHECK_PERIOD` after
// the previous one has published its alerts. Each check first notes how the
// connection stands (`link`; `look_at_link` when not given).
asio::awaitable<void> watch_heartbeat_deadlines(fenlatch_core::bus::Client client,
                                                std::shared_ptr<HeartbeatTable> table,
                                                fenlatch_core::telemetry::HeartbeatClock clock,
                                                LinkReader link = {});
asio::awaitable<void> handle_health_alerts(fenlatch_core::bus::Client client,
                                           fenlatch_core::bus::Subscription alerts);
asio::awaitable<void> handle_restart_engines(fenlatch_core::bus::Client client,
                                             fenlatch_core::bus::Subscription requests,
                                             RestartSettings settings);

// The clock of the shipped program: steady time and real sleeps.
fenlatch_core::telemetry::HeartbeatClock monotonic_clock();

}  // namespace patchwarden
