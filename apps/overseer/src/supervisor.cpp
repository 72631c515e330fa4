#include "supervisor.hpp"

#include <algorithm>
#include <cstdio>

#include "bus_server.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/folders.hpp"

namespace overseer {

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

namespace {
constexpr const char* BUS_SERVER_NAME = "nats-server";
constexpr auto MAX_THROTTLE = 10s;
}  // namespace

std::string heartbeat_key(std::string_view subject) {
  constexpr std::string_view prefix = "heartbeat.";
  while (subject.substr(0, prefix.size()) == prefix) subject.remove_prefix(prefix.size());
  return std::string(subject);
}

void HeartbeatTable::record_subject(std::string_view subject, Clock::time_point at) {
  record(heartbeat_key(subject), at);
}

void HeartbeatTable::record(std::string key, Clock::time_point at) {
  std::lock_guard lock(mu_);
  seen_[std::move(key)] = at;
}

std::optional<Clock::time_point> HeartbeatTable::last_seen(const AgentSpec& agent) const {
  std::lock_guard lock(mu_);
  for (std::string_view key :
       {agent.heartbeat_id, agent.program, agent.underscore_service_id, agent.hyphen_service_id}) {
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
  }
  return std::nullopt;
}

std::string format_duration(Clock::duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  struct Unit {
    long long size;
    const char* name;
  };
  const Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : units) {
    if (ns < u.size && u.size != 1) continue;
    const long long whole = ns / u.size;
    long long frac = ns % u.size;
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      digits.insert(0, std::to_string(u.size).size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + u.name;
  }
  return "0ns";
}

Supervisor::Supervisor(ChildLauncher& launcher, Console console, Now now, SupervisorSettings settings,
                       std::shared_ptr<HeartbeatTable> heartbeats)
    : launcher_(launcher),
      console_(std::move(console)),
      now_(std::move(now)),
      settings_(std::move(settings)),
      heartbeats_(std::move(heartbeats)) {}

void Supervisor::emit(EventKind kind, std::string name, std::optional<ExitStatus> status, Clock::duration delay) {
  events_.push_back(Event{kind, std::move(name), status, delay});
}

std::vector<Event> Supervisor::take_events() {
  std::vector<Event> out;
  out.swap(events_);
  return out;
}

std::unique_ptr<ChildProcess> Supervisor::spawn_agent(const AgentSpec& agent) {
  const std::string name(agent.program);
  const fs::path path = settings_.program_dir / name;
  if (!launcher_.exists(path)) {
    console_.err("[Watchdog Warning] Daemon binary not found at " + fenlatch_core::utils::quote_debug(path.string()) +
                 "\n");
    emit(EventKind::NotFound, name);
    return nullptr;
  }
  console_.out("[Watchdog] Spawning daemon: " + fenlatch_core::utils::quote_debug(path.string()) + "\n");
  proc::SpawnOptions opts;
  opts.argv = {path.string()};
  opts.new_process_group = true;
  if (!settings_.token.empty()) {
    opts.env_overrides = {{"FENLATCH_SECRET_TOKEN", settings_.token}, {"NATS_AUTH_TOKEN", settings_.token}};
  }
  auto child = launcher_.spawn(std::move(opts));
  if (!child) {
    console_.err("[Watchdog Error] Failed to spawn " + name + ": " + child.error().message + "\n");
    emit(EventKind::SpawnFailed, name);
    return nullptr;
  }
  emit(EventKind::Started, name);
  return std::move(*child);
}

void Supervisor::place_bus_server_files() {
  const std::string shown = fenlatch_core::utils::quote_debug(settings_.bus_config_path.string());
  const BusConfigPlacement placed = place_bus_config(settings_.bus_config_path, settings_.bus_config_text);
  if (placed.folder_made) {
    console_.err("[Watchdog Warning] The data folder " +
                 fenlatch_core::utils::quote_debug(settings_.bus_config_path.parent_path().string()) +
                 " was gone; made it again.\n");
  }
  if (placed.moved_aside) {
    console_.err("[Watchdog Warning] " + shown + " was not a regular file; moved it aside to " +
                 fenlatch_core::utils::quote_debug(placed.moved_aside->string()) + ".\n");
  }
  // Said once until a write succeeds again: every start retries it.
  if (!placed.written.ok() && !bus_config_failing_) {
    console_.err("[Watchdog Error] Failed to write the NATS server configuration " + shown + ": " +
                 placed.written.error().message + ". The server starts with whatever file is there.\n");
  }
  bus_config_failing_ = !placed.written.ok();
  // Gone with the data folder, the server's store folder is made again
  // closed to others; the server would otherwise make it with its own modes.
  if (!settings_.bus_server_tmp_dir.empty()) {
    std::error_code ec;
    if (!fs::exists(settings_.bus_server_tmp_dir, ec) && !ec) {
      (void)fenlatch_core::utils::create_folder_with_mode(settings_.bus_server_tmp_dir, BUS_SERVER_TMP_DIR_MODE);
    }
  }
}

std::unique_ptr<ChildProcess> Supervisor::spawn_bus_server() {
  // Written afresh before every start: a file removed or changed while the
  // suite runs would otherwise make every restart fail the same way, for
  // good.
  if (!settings_.bus_config_text.empty()) place_bus_server_files();
  proc::SpawnOptions opts;
  opts.argv = {settings_.bus_server_path.string(), "-c", settings_.bus_config_path.string()};
  opts.new_process_group = true;
  if (!settings_.bus_server_tmp_dir.empty()) opts.env_overrides = {{"TMPDIR", settings_.bus_server_tmp_dir.string()}};
  auto child = launcher_.spawn(std::move(opts));
  if (!child) {
    console_.err("[Watchdog Warning] Failed to spawn NATS server: " + child.error().message + ". Is it bundled?\n");
    emit(EventKind::SpawnFailed, BUS_SERVER_NAME);
    return nullptr;
  }
  emit(EventKind::Started, BUS_SERVER_NAME);
  return std::move(*child);
}

void Supervisor::start_bus_server() {
  quick_exits_ = 0;
  restart_bus_server();
}

void Supervisor::restart_bus_server() {
  bus_server_ = ChildSlot{};
  bus_server_.started_at = now_();
  bus_back_at_ = bus_server_.started_at;
  bus_silent_ = 0;
  bus_answered_ = false;
  bus_server_.child = spawn_bus_server();
}

asio::awaitable<bool> Supervisor::bus_server_hung() {
  if (!bus_probe_) co_return false;
  const bool answered = co_await bus_probe_();
  if (answered) {
    if (bus_silent_ > 0) bus_back_at_ = now_();
    bus_silent_ = 0;
    bus_answered_ = true;
    co_return false;
  }
  ++bus_silent_;
  emit(EventKind::Silent, BUS_SERVER_NAME);
  // A server that has not answered since its start may still be loading its
  // store: it gets a minute before it counts as hung.
  const std::uint32_t limit = bus_answered_ ? BUS_SILENT_LIMIT : BUS_START_SILENT_LIMIT;
  if (!bus_answered_ && bus_silent_ < limit) {
    console_.err("[Watchdog Warning] NATS server has not answered since its start. Agent heartbeat checks "
                 "paused.\n");
    co_return false;
  }
  if (bus_silent_ < limit) {
    console_.err("[Watchdog Warning] NATS server did not answer (check " + std::to_string(bus_silent_) + " of " +
                 std::to_string(BUS_SILENT_LIMIT) + "). Agent heartbeat checks paused.\n");
    co_return false;
  }
  console_.err("[Watchdog Alert] NATS server did not answer " + std::to_string(bus_silent_) +
               " checks in a row (hung). Killing & respawning...\n");
  emit(EventKind::Hung, BUS_SERVER_NAME);
  bus_server_.child->kill_and_reap();
  co_return true;
}

void Supervisor::start_agents() {
  for (std::size_t i = 0; i < AGENTS.size(); ++i) {
    agents_[i] = ChildSlot{};
    agents_[i].started_at = now_();
    agents_[i].child = spawn_agent(AGENTS[i]);
  }
}

asio::awaitable<void> Supervisor::supervise_once(Sleep sleep) {
  bool restart = !bus_server_.child;
  if (bus_server_.child && !bus_server_.status) {
    auto st = bus_server_.child->try_wait();
    if (!st) {
      console_.err("[Watchdog Error] Failed to check status of NATS: " + st.error().message + ". Respawning...\n");
      emit(EventKind::CheckFailed, BUS_SERVER_NAME);
      restart = true;
    } else if (st->has_value()) {
      bus_server_.status = **st;
      bus_server_.child->end_group();
      console_.err("[Watchdog Alert] NATS server exited with status: " + describe_wait_status(**st) +
                   ". Respawning...\n");
      emit(EventKind::Exited, BUS_SERVER_NAME, **st);
      restart = true;
    } else {
      restart = co_await bus_server_hung();
    }
  } else if (bus_server_.status) {
    restart = true;
  }
  if (restart) {
    const Clock::duration uptime = std::max(Clock::duration::zero(), now_() - bus_server_.started_at);
    if (uptime >= QUICK_EXIT_UPTIME) {
      quick_exits_ = 0;
    } else {
      const std::uint32_t n = quick_exits_;
      quick_exits_ = n + 1;
      const Clock::duration delay = std::min<Clock::duration>(std::chrono::seconds(2) * (n + 1), MAX_THROTTLE);
      console_.err("[Watchdog Alert] NATS server crashed rapidly (uptime " + format_duration(uptime) +
                   ", failure #" + std::to_string(quick_exits_) + "). Throttling respawn by " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s...\n");
      emit(EventKind::Throttled, BUS_SERVER_NAME, std::nullopt, delay);
      co_await sleep(delay);
    }
    if (!launcher_.port_free(BUS_PORT) || !launcher_.port_free(WEBSOCKET_PORT)) {
      console_.err("[Watchdog Alert] Cannot respawn NATS: port 34222 or 9224 is currently occupied.\n");
    }
    console_.out("[Watchdog] Spawning NATS JetStream server...\n");
    // The previous child has ended, was killed as hung, or cannot be read:
    // it is released, not signalled.
    restart_bus_server();
  }
  note_own_link();
  for (std::size_t i = 0; i < AGENTS.size(); ++i) supervise_agent(i);
}

void Supervisor::note_own_link() {
  if (!own_link_) return;
  const OwnLink link = own_link_();
  if (!link.connected) {
    own_link_down_ = true;
  } else if (own_link_down_ || link.reconnects != own_reconnects_) {
    // Back after a loss, seen now or begun and ended between two passes.
    own_link_down_ = false;
    bus_back_at_ = std::max(bus_back_at_, now_());
  }
  own_reconnects_ = link.reconnects;
}

bool Supervisor::frozen(std::size_t i) const {
  if (bus_silent_ > 0 || own_link_down_) return false;
  auto last = heartbeats_->last_seen(AGENTS[i]);
  if (!last) return false;
  const Clock::time_point reference = std::max({*last, agents_[i].started_at, bus_back_at_});
  return now_() - reference > FROZEN_LIMIT;
}

void Supervisor::supervise_agent(std::size_t i) {
  const AgentSpec& agent = AGENTS[i];
  const std::string name(agent.program);
  ChildSlot& slot = agents_[i];
  const bool is_frozen = frozen(i);
  switch (slot.state()) {
    case SlotState::Empty:
      break;
    case SlotState::Exited:
      // Seen ended earlier (by a teardown look, say) and never replaced.
      break;
    case SlotState::Running: {
      auto st = slot.child->try_wait();
      if (!st) {
        console_.err("[Watchdog Error] Failed to check status of '" + name + "': " + st.error().message +
                     ". Respawning...\n");
        emit(EventKind::CheckFailed, name);
        break;
      }
      if (st->has_value()) {
        slot.status = **st;
        slot.child->end_group();
        console_.err("[Watchdog Alert] Daemon process '" + name + "' exited with status: " +
                     describe_wait_status(**st) + ". Respawning...\n");
        emit(EventKind::Exited, name, **st);
        break;
      }
      if (!is_frozen) return;
      console_.err("[Watchdog Alert] Daemon process '" + name +
                   "' is frozen (heartbeat stalled >30s). Killing & respawning...\n");
      emit(EventKind::Frozen, name);
      slot.child->kill_and_reap();
      break;
    }
  }
  slot = ChildSlot{};
  slot.started_at = now_();
  slot.child = spawn_agent(agent);
}

void Supervisor::kill_all_agents() {
  // Killed in table order and reaped together, as in the teardown.
  std::vector<std::unique_ptr<ChildProcess>> dying;
  for (auto& slot : agents_) {
    if (slot.child) dying.push_back(std::move(slot.child));
    slot.child.reset();
    slot.status.reset();
  }
  std::vector<ChildProcess*> order;
  order.reserve(dying.size());
  for (const auto& child : dying) order.push_back(child.get());
  kill_and_reap_together(order);
}

bool Supervisor::agents_all_ended() {
  bool all = true;
  for (auto& slot : agents_) {
    if (slot.state() != SlotState::Running) continue;
    auto st = slot.child->try_wait();
    if (st && st->has_value()) {
      slot.status = **st;
      slot.child->end_group();
    } else {
      all = false;
    }
  }
  return all;
}

void Supervisor::force_terminate_all() {
  // Ended in reverse start order, the bus server last, and then reaped
  // together: a child's end can take the kernel a while (a large address
  // space to tear down on a busy machine), and waiting for each in turn could
  // eat the teardown's budget.
  std::vector<std::unique_ptr<ChildProcess>> dying;
  for (std::size_t k = AGENTS.size(); k-- > 0;) {
    ChildSlot slot = std::move(agents_[k]);
    agents_[k] = ChildSlot{};
    if (slot.state() != SlotState::Running) continue;
    console_.out("[Watchdog] Daemon '" + std::string(AGENTS[k].program) +
                 "' exceeded graceful window. Force terminating...\n");
    dying.push_back(std::move(slot.child));
  }
  ChildSlot server = std::move(bus_server_);
  bus_server_ = ChildSlot{};
  if (server.state() == SlotState::Running) dying.push_back(std::move(server.child));
  std::vector<ChildProcess*> order;
  order.reserve(dying.size());
  for (const auto& child : dying) order.push_back(child.get());
  kill_and_reap_together(order);
}

}  // namespace overseer
