#include "watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bus_probe.hpp"
#include "bus_server.hpp"
#include "children.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/folders.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/security_token.hpp"
#include "fenlatch_core/task.hpp"
#include "fenlatch_core/utils.hpp"
#include "instance_lock.hpp"
#include "orphans.hpp"

namespace overseer {

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto PASS_PERIOD = 5s;
constexpr int PROBE_ATTEMPTS = 30;
constexpr auto PROBE_WAIT = 100ms;
constexpr auto GRACE_WINDOW = 2s;
constexpr auto GRACE_STEP = 50ms;
constexpr auto HARD_TEARDOWN_LIMIT = 3s;
// The stop broadcast gets this long to leave; a bus server that is away or
// hung must not eat the agents' grace window.
constexpr auto TEARDOWN_FLUSH_LIMIT = 250ms;

// What ending the process leaves behind: the killed children are reaped
// (their own children come to the watchdog only once they are dead) and then
// what they left is ended, with what is still on its way from a child slow
// to die. Bounded like a single kill.
constexpr std::chrono::milliseconds FINAL_REAP_LIMIT{200};

// Ends the process at once. Whatever child is still running, in whatever
// step the teardown was cut off, is killed with its process group first:
// nothing the watchdog started may outlive it and run twice beside the next
// watchdog's children.
[[noreturn]] void end_process(OrphanSweep& orphans) {
  fenlatch_core::process::kill_running_children();
  fenlatch_core::process::reap_running_children(FINAL_REAP_LIMIT);
  (void)orphans.sweep_at_stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

asio::awaitable<void> hard_teardown_deadline(Console console, OrphanSweep& orphans) {
  co_await fenlatch_core::runtime::sleep_for(HARD_TEARDOWN_LIMIT);
  console.err("[Watchdog Emergency] Hard 3.0s teardown limit reached. Force exiting watchdog process.\n");
  end_process(orphans);
}

// The readiness probe: the watchdog's own client, or nothing after 30
// failed attempts.
asio::awaitable<std::optional<bus::Client>> probe_bus(const std::string& token, Console console) {
  for (int attempt = 1; attempt <= PROBE_ATTEMPTS; ++attempt) {
    bus::ConnectOptions options(BUS_URL, token);
    auto client = co_await bus::Client::connect(std::move(options));
    if (client) {
      console.out("[Watchdog] ✅ NATS server is ready and accepting connections on port 34222 (probed in " +
                  std::to_string(attempt * 100) + "ms).\n");
      co_return std::move(*client);
    }
    co_await fenlatch_core::runtime::sleep_for(PROBE_WAIT);
  }
  co_return std::nullopt;
}

asio::awaitable<void> watch_restart_engines(bus::Client client, Console console, std::function<void()> give) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = client.subscribe(fenlatch_core::subjects::RESTART_ENGINES, ex);
  if (!sub) co_return;
  while (auto msg = co_await sub->next()) {
    console.out(
        "[Watchdog] Received 'system.restart_engines' signal over NATS. Triggering instant micro-daemon "
        "respawn...\n");
    give();
  }
}

// The bus probe of a pass, cut short by a stop (which cancels `timer`); a
// probe cut short says nothing about the server.
asio::awaitable<bool> probe_unless_stopped(asio::steady_timer& timer, const int& stop_signal) {
  if (stop_signal != 0) co_return true;
  const bool greeted = co_await bus_server_greets(BUS_PORT, timer, BUS_PROBE_LIMIT);
  co_return greeted || stop_signal != 0;
}

// Waits `d` on `timer` unless a stop has come; a stop cancels the timer.
asio::awaitable<void> stoppable_sleep(asio::steady_timer& timer, const int& stop_signal, Clock::duration d) {
  if (stop_signal != 0) co_return;
  timer.expires_after(d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The orderly stop; never returns.
asio::awaitable<void> teardown(asio::any_io_executor io, Supervisor& supervisor, std::optional<bus::Client>& client,
                               Console console, OrphanSweep& orphans) {
  console.out("[Watchdog] Executing fast cascading reverse teardown (< 3.0s sweet-spot budget)...\n");
  // On a strand of its own: the kills below block this task's thread.
  fenlatch_core::runtime::spawn_task(io, "hard teardown deadline", hard_teardown_deadline(console, orphans));
  if (client) {
    (void)client->publish(fenlatch_core::subjects::SHUTDOWN_REQUEST, "shutdown");
    (void)co_await client->flush(TEARDOWN_FLUSH_LIMIT);
  }
  const auto window_end = Clock::now() + GRACE_WINDOW;
  while (!supervisor.agents_all_ended() && Clock::now() < window_end) {
    co_await fenlatch_core::runtime::sleep_for(GRACE_STEP);
  }
  supervisor.force_terminate_all();
  console.out("[Watchdog] ✅ Fast cascading teardown complete. Exiting cleanly.\n");
  end_process(orphans);
}

}  // namespace

std::string obtain_security_token() {
  // Creates the database and its schema on a first start; the outcome
  // matters only to the token step that follows.
  { auto first = db::get_db_connection_for(db::DbKind::Backup); }
  return fenlatch_core::utils::get_or_create_security_token();
}

asio::awaitable<void> watch_heartbeats(bus::Client client, std::shared_ptr<HeartbeatTable> table) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = client.subscribe(fenlatch_core::subjects::HEARTBEATS, ex);
  if (!sub) co_return;
  while (auto msg = co_await sub->next()) table->record_subject(msg->subject(), Clock::now());
}

asio::awaitable<void> watch_health_alerts(bus::Client client, Console console) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = client.subscribe(fenlatch_core::subjects::HEALTH_ALERT, ex);
  if (!sub) co_return;
  while (auto msg = co_await sub->next()) {
    if (!fenlatch_core::utils::is_valid_utf8(msg->data())) continue;
    console.err("[Watchdog Health Alert] Active subscriber received alert: '" + std::string(msg->data()) +
                "'. Supervision recovery active.\n");
  }
}

asio::awaitable<int> run_watchdog(asio::any_io_executor io) {
  auto ex = co_await asio::this_coro::executor;
  Console console = process_console();

  // Signals are caught from the very start, so that a stop during the
  // start-up still runs the teardown (which kills what was started) instead
  // of leaving the bus server and agents behind; they are acted on once the
  // agents are up.
  asio::signal_set signals(ex);
  std::error_code sig_ec;
  // A signal that cannot be registered keeps its default effect.
  signals.add(SIGTERM, sig_ec);
  signals.add(SIGINT, sig_ec);

  const auto lock_path = watchdog_lock_path();
  LockOutcome lock = lock_path ? acquire_watchdog_lock(*lock_path)
                               : LockOutcome{LockOutcome::Kind::Failed, fenlatch_core::utils::UniqueFd(),
                                             lock_path.error().message};
  if (lock.kind == LockOutcome::Kind::AnotherInstance) {
    console.out("[Watchdog] Another instance of watchdog is already running. Exiting.\n");
    co_return 0;
  }
  if (lock.kind == LockOutcome::Kind::Failed) {
    // Nothing supervises the suite now: whoever started the watchdog must
    // see a failure, not a clean end.
    console.err("[Watchdog Error] Failed to bind watchdog lock socket: " + lock.error + "\n");
    co_return 1;
  }

  // What an agent leaves behind when it dies (a program it ran in a group of
  // its own, which its group's end does not reach) comes to the watchdog,
  // which ends it in the first pass that finds it come from a dead agent.
  (void)fenlatch_core::process::adopt_orphans_of_descendants();
  OrphanSweep orphans(::getsid(0));

  console.out("=== fenLatch Local Daemon Watchdog Started ===\n");
  console.out("Status: Monitoring micro-daemons and NATS server...\n");

  auto token_step = [] { return obtain_security_token(); };
  const std::string token = co_await fenlatch_core::runtime::run_blocking(std::move(token_step));

  const fs::path exe = fenlatch_core::process::current_exe_path();
  if (exe.empty() || !exe.has_parent_path()) {
    console.err("Failed to locate current executable directory\n");
    co_return 1;
  }

  SupervisorSettings settings;
  settings.program_dir = exe.parent_path();
  settings.token = token;
  settings.bus_server_path = find_bus_server(settings.program_dir);
  settings.bus_config_path = bus_config_path();
  settings.bus_server_tmp_dir = bus_server_tmp_dir();
  if (!fenlatch_core::utils::create_folder_with_mode(settings.bus_server_tmp_dir, BUS_SERVER_TMP_DIR_MODE).ok()) {
    // The server then keeps its store in the watchdog's own temporary
    // directory, as it would without this folder.
    settings.bus_server_tmp_dir.clear();
  }

  const LeafSettings leaf = read_leaf_settings();
  const BusConfig config = build_bus_config(token, leaf);
  for (const auto& line : config.errors) console.err(line);
  if (config.leaf) {
    console.out("[Watchdog] NATS Leaf Node bridge enabled -> Target: " + leaf_url_for_log(leaf.url) + " (" +
                leaf_login_for_log(leaf.url, config.leaf_authenticated) + ")\n");
  }
  // Written by each start of the server, the first one below included.
  settings.bus_config_text = config.text;

  if (!is_local_port_free(BUS_PORT)) {
    console.err("[Watchdog Warning] Port 34222 is already in use before NATS spawn. Probing active instance...\n");
  }
  if (!is_local_port_free(WEBSOCKET_PORT)) {
    console.err("[Watchdog Warning] Port 9224 is already in use before NATS spawn.\n");
  }
  console.out("[Watchdog] Spawning NATS JetStream server: " +
              fenlatch_core::utils::quote_debug(settings.bus_server_path.string()) + " with config " +
              fenlatch_core::utils::quote_debug(settings.bus_config_path.string()) + "\n");

  auto launcher = system_launcher();
  auto heartbeats = std::make_shared<HeartbeatTable>();
  Supervisor supervisor(*launcher, console, [] { return Clock::now(); }, settings, heartbeats);
  supervisor.start_bus_server();

  std::optional<bus::Client> client = co_await probe_bus(token, console);

  // The loop's wake-ups: a restart request and a stop signal each cancel the
  // pass timer. Both are set on this task's strand, so a wake-up can never
  // slip in between the loop's look at them and its wait.
  asio::steady_timer timer(ex);
  bool restart_permit = false;
  int stop_signal = 0;
  auto give_restart = [ex, &timer, &restart_permit] {
    asio::post(ex, [&timer, &restart_permit] {
      restart_permit = true;
      timer.cancel();
    });
  };

  if (client) {
    supervisor.bus_server_answered();
    supervisor.set_own_link([link_client = *client] {
      const bus::LinkState state = link_client.link_state();
      return Supervisor::OwnLink{state.connected, state.reconnects};
    });
    console.out("[Watchdog] Connected to NATS for heartbeat process supervision.\n");
    fenlatch_core::runtime::spawn_task(io, "heartbeat watcher", watch_heartbeats(*client, heartbeats));
    fenlatch_core::runtime::spawn_task(io, "health alert watcher", watch_health_alerts(*client, console));
    fenlatch_core::runtime::spawn_task(io, "restart watcher", watch_restart_engines(*client, console, give_restart));
  } else {
    console.err(
        "[Watchdog Warning] NATS socket probe timed out after 3s. Starting micro-daemons with connection retry "
        "resilience...\n");
  }
  supervisor.start_agents();
  // The first look: an agent that dies before the first pass, and whatever
  // it left, are then judged against the agents that were started.
  (void)orphans.sweep();

  // A throttled restart of the bus server waits on its own timer, which a
  // stop signal cuts short: the teardown keeps its budget.
  asio::steady_timer throttle(ex);
  asio::steady_timer probe_limit(ex);
  std::function<void(const std::error_code&, int)> on_signal;
  on_signal = [&](const std::error_code& ec, int sig) {
    if (ec) return;
    if (stop_signal == 0) {
      stop_signal = sig;
      timer.cancel();
      throttle.cancel();
      probe_limit.cancel();
    }
    // Caught for the rest of the run: a second signal changes nothing.
    signals.async_wait(asio::bind_executor(ex, on_signal));
  };
  signals.async_wait(asio::bind_executor(ex, on_signal));

  Supervisor::Sleep sleep = [&throttle, &stop_signal](Clock::duration d) {
    return stoppable_sleep(throttle, stop_signal, d);
  };
  supervisor.set_bus_probe([&probe_limit, &stop_signal] { return probe_unless_stopped(probe_limit, stop_signal); });
  for (;;) {
    if (stop_signal == 0 && !restart_permit) {
      timer.expires_after(PASS_PERIOD);
      std::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (stop_signal != 0) {
      console.out(stop_signal == SIGTERM
                      ? "[Watchdog] OS SIGTERM signal received. Initiating fast cascading shutdown (<3.0s)...\n"
                      : "[Watchdog] OS Ctrl+C / SIGINT signal received. Initiating fast cascading shutdown "
                        "(<3.0s)...\n");
      co_await teardown(io, supervisor, client, console, orphans);
    }
    // The watchdog must outlive its own faults: a pass that throws is
    // reported and the next one comes as usual.
    try {
      if (restart_permit) {
        restart_permit = false;
        console.out(
            "[Watchdog] Instant restart signal received! Terminating active micro-daemons for clean "
            "respawn...\n");
        supervisor.kill_all_agents();
      }
      co_await supervisor.supervise_once(sleep);
    } catch (const std::exception& e) {
      console.err(std::string("[Watchdog Error] Supervision pass failed: ") + e.what() + "\n");
    }
    (void)supervisor.take_events();
    // After the pass: the agents it found dead are reaped, so what they left
    // has come to the watchdog.
    (void)orphans.sweep();
  }
}

}  // namespace overseer
