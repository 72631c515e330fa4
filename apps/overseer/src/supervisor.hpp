#pragma once
// The watchdog's supervision as a step function over a table of children:
// the bus server and the five agents, each slot in an explicit state. The
// loop calls `supervise_once` every 5 s; a test calls it against fake
// children and a fake clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "children.hpp"
#include "console.hpp"

namespace overseer {

using Clock = std::chrono::steady_clock;

struct AgentSpec {
  std::string_view program;
  std::string_view heartbeat_id;
  std::string_view underscore_service_id;
  std::string_view hyphen_service_id;
};

// In start order.
inline constexpr std::array<AgentSpec, 5> AGENTS = {{
    {"ledgerkeep", "database_writer", "fenlatch_local_agent_database_writer",
     "fenlatch-local-agent-database-writer"},
    {"rootsmith", "elevated_helper", "fenlatch_local_rootsmith_service", "fenlatch-local-rootsmith-service"},
    {"patchwarden", "monitor_updater", "fenlatch_local_agent_monitor_updater_service",
     "fenlatch-local-agent-monitor-updater-service"},
    {"fleetwatch", "telemetry_service", "fenlatch_local_agent_telemetry_service",
     "fenlatch-local-agent-telemetry-service"},
    {"snapwright", "backup_service", "fenlatch_local_agent_backup_service", "fenlatch-local-agent-backup-service"},
}};

inline constexpr auto FROZEN_LIMIT = std::chrono::seconds(30);
inline constexpr auto QUICK_EXIT_UPTIME = std::chrono::seconds(2);
// Passes in a row in which the bus server, running, did not answer before it
// counts as hung and is replaced: one slow answer under load is not a hang.
inline constexpr std::uint32_t BUS_SILENT_LIMIT = 3;
// The same for a server that has not answered once since its start, which
// may still be loading its store.
inline constexpr std::uint32_t BUS_START_SILENT_LIMIT = 12;

// When each heartbeat key was last heard. Shared between the heartbeat
// subscriber and the supervision pass; entries are never removed.
class HeartbeatTable {
 public:
  // `subject` is the full subject: every leading "heartbeat." is dropped.
  void record_subject(std::string_view subject, Clock::time_point at);
  void record(std::string key, Clock::time_point at);
  // The time under the first of the agent's four keys that is present.
  std::optional<Clock::time_point> last_seen(const AgentSpec& agent) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> seen_;
};

// The key a heartbeat subject is recorded under.
std::string heartbeat_key(std::string_view subject);

enum class SlotState { Empty, Running, Exited };

// One child's place in the table.
struct ChildSlot {
  std::unique_ptr<ChildProcess> child;
  std::optional<ExitStatus> status;  // set once its end has been seen
  Clock::time_point started_at{};
  SlotState state() const {
    if (!child) return SlotState::Empty;
    return status ? SlotState::Exited : SlotState::Running;
  }
};

// What a pass did to a child, for callers and tests; the console lines say
// the same to the operator.
enum class EventKind {
  Started,       // a new child runs
  NotFound,      // no program file: nothing was started
  SpawnFailed,   // the program exists but could not be started
  Exited,        // a running child was found ended
  CheckFailed,   // its state could not be read
  Frozen,        // its heartbeat stalled: killed
  Silent,        // the running bus server did not answer the probe
  Hung,          // the bus server stayed silent: killed
  Throttled,     // the bus server's restart waited
};
struct Event {
  EventKind kind;
  std::string name;  // agent program name, or "nats-server"
  std::optional<ExitStatus> status;
  Clock::duration delay{};
};

struct SupervisorSettings {
  std::filesystem::path program_dir;
  std::string token;
  std::filesystem::path bus_server_path;
  std::filesystem::path bus_config_path;
  // What every start of the bus server writes to `bus_config_path` first;
  // empty: the file and the store folder are left as they are.
  std::string bus_config_text;
  // The bus server's temporary directory (its JetStream store); empty: the
  // server inherits the watchdog's.
  std::filesystem::path bus_server_tmp_dir;
};

class Supervisor {
 public:
  using Now = std::function<Clock::time_point()>;
  using Sleep = std::function<asio::awaitable<void>(Clock::duration)>;
  // Whether the running bus server answers a client, within a short limit.
  using BusProbe = std::function<asio::awaitable<bool>()>;

  Supervisor(ChildLauncher& launcher, Console console, Now now, SupervisorSettings settings,
             std::shared_ptr<HeartbeatTable> heartbeats);

  // How the watchdog's own bus connection stands: up or not, and how often
  // it has come back after losing the server.
  struct OwnLink {
    bool connected = false;
    std::uint64_t reconnects = 0;
  };
  using LinkReader = std::function<OwnLink()>;

  // Without a probe the bus server is judged by its exit alone.
  void set_bus_probe(BusProbe probe) { bus_probe_ = std::move(probe); }
  // Heartbeats reach the watchdog only over its own connection: while it is
  // down no agent is judged frozen, and once it is back (seen by a pass) the
  // frozen limit counts from then on.
  void set_own_link(LinkReader link) { own_link_ = std::move(link); }
  // The running bus server answered a client (the readiness probe).
  void bus_server_answered() { bus_answered_ = true; }

  // The first start of the bus server: records the start attempt and resets
  // the quick-exit count.
  void start_bus_server();
  // Starts every agent in table order.
  void start_agents();

  // One pass: the bus server first (probed while it runs, replaced when it
  // has ended, or when it stayed silent for `BUS_SILENT_LIMIT` passes in a
  // row after answering once, `BUS_START_SILENT_LIMIT` before, waiting through
  // `sleep` when it ended quickly after its last start), then each agent in
  // table order. While the bus server is silent, and for the frozen limit
  // after it answers again or is replaced, a stalled heartbeat is the bus's
  // fault, not the agent's: no agent is judged frozen.
  asio::awaitable<void> supervise_once(Sleep sleep);
  // A restart request: every agent killed in table order (the next pass
  // starts them again, in the same order).
  void kill_all_agents();

  // Teardown pieces: one look at every agent without waiting; true when none
  // is left running.
  bool agents_all_ended();
  // Every agent still running killed, in reverse start order, each with its
  // force-termination line, and then the bus server; ended agents released.
  // All of them are reaped together, within the limit of a single kill.
  void force_terminate_all();

  const ChildSlot& agent_slot(std::size_t i) const { return agents_[i]; }
  const ChildSlot& bus_server_slot() const { return bus_server_; }
  std::uint32_t quick_exit_count() const { return quick_exits_; }
  std::uint32_t bus_silent_count() const { return bus_silent_; }
  // Everything the passes did since the last call.
  std::vector<Event> take_events();

 private:
  std::unique_ptr<ChildProcess> spawn_agent(const AgentSpec& agent);
  std::unique_ptr<ChildProcess> spawn_bus_server();
  // Puts the bus configuration in place (saying what went wrong or had to
  // be mended on the way) and the server's store folder when it is gone.
  void place_bus_server_files();
  // Supervises one agent slot.
  void supervise_agent(std::size_t i);
  // Whether the agent's heartbeat is older than the frozen limit. A fresh
  // start counts like a heartbeat: an agent needs time to reach the bus,
  // and its keys may still hold the last heartbeat of the process it
  // replaces. So does the bus's return: heartbeats could not travel while
  // it was away or silent.
  bool frozen(std::size_t i) const;
  // Notes a loss or a return of the watchdog's own connection.
  void note_own_link();
  // Probes the running bus server; true when it is to be replaced.
  asio::awaitable<bool> bus_server_hung();
  void restart_bus_server();
  void emit(EventKind kind, std::string name, std::optional<ExitStatus> status = std::nullopt,
            Clock::duration delay = {});

  ChildLauncher& launcher_;
  Console console_;
  Now now_;
  SupervisorSettings settings_;
  std::shared_ptr<HeartbeatTable> heartbeats_;
  std::array<ChildSlot, AGENTS.size()> agents_;
  ChildSlot bus_server_;
  std::uint32_t quick_exits_ = 0;
  BusProbe bus_probe_;
  std::uint32_t bus_silent_ = 0;
  // Whether the running server has answered since its start: only one that
  // answered and then fell silent counts as hung.
  bool bus_answered_ = false;
  // When the bus last came back: started, answering after a silence, or
  // the watchdog's own connection seen up again.
  Clock::time_point bus_back_at_{};
  LinkReader own_link_;
  bool own_link_down_ = false;
  std::uint64_t own_reconnects_ = 0;
  std::vector<Event> events_;
  // The last write of the bus configuration failed (and was said).
  bool bus_config_failing_ = false;
};

// "1.234s", "850ms", "12µs": a duration with its unit, as the throttle line
// shows the uptime.
std::string format_duration(Clock::duration d);

}  // namespace overseer
