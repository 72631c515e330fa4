// A minimal agent made only of the agent kit, for tests that observe a whole
// program from outside: runtime, logging and panic hook, bus connection with
// retry, shutdown listener, heartbeat under the program file's own name
// ("kit_agent", or the agent name of a copy that stands in for an agent).
//
// Test switches (environment):
//   KIT_AGENT_CLEANUP_FILE  the clean-up writes "cleaned up" into this file
//   KIT_AGENT_PANIC=task    a side task throws once started
//   KIT_AGENT_PANIC=terminate  an exception escapes the runtime
//   KIT_AGENT_LISTENER_BUS=closed  the shutdown listener gets a connection
//                               that is already closed, so its subscription fails
// Switches for one copy among several started together (NAME is the program
// file's name; a list separates entries with commas):
//   KIT_AGENT_DEAF=NAME,...            no shutdown listener: deaf to bus shutdown requests
//   KIT_AGENT_SLOW_CONNECT=NAME:MS,... waits MS milliseconds before reaching for the bus
//   KIT_AGENT_CHILD=NAME,...           starts "sleep 300" in its own process group, the way
//                                      an agent runs an engine, and keeps it running
//   KIT_AGENT_DETACHED=NAME,...        starts "sleep 300" detached on purpose: in a session of
//                                      its own, its starter gone, meant to outlive the agent
//   KIT_AGENT_HELPER=NAME,...          starts a shell in its own process group that runs
//                                      "sleep 300" in a session of its own and waits for it:
//                                      a helper whose own end hands its child on

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fenlatch_core/bus_connector.hpp"
#include "fenlatch_core/daemon_logging.hpp"
#include "fenlatch_core/heartbeat.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/shutdown_listener.hpp"
#include "fenlatch_core/task.hpp"

namespace {

using namespace fenlatch_core;

constexpr log::Target LOG{"kit_agent"};
constexpr const char* DISPLAY_NAME = "Kit Agent";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The value given to `name` in a "NAME[:VALUE],..." list: "" for a bare
// entry, nothing when the name is not listed.
std::optional<std::string> listed(const std::string& list, const std::string& name) {
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    const auto colon = entry.find(':');
    if (entry.substr(0, colon) == name) {
      return colon == std::string_view::npos ? std::string() : std::string(entry.substr(colon + 1));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

asio::awaitable<void> failing_task() {
  throw std::runtime_error("side task failed on purpose");
  co_return;
}

asio::awaitable<void> run_agent(asio::any_io_executor ex) {
  utils::init_daemon_logging_and_panic_hook(DISPLAY_NAME);
  LOG.info("=== Kit Agent Started ===");
  const std::string name = process::current_exe_path().filename().string();
  if (auto delay = listed(env_or_empty("KIT_AGENT_SLOW_CONNECT"), name)) {
    co_await runtime::sleep_for(std::chrono::milliseconds(std::stoi(*delay)));
  }
  bus::Client client = co_await telemetry::connect_to_nats_bus(DISPLAY_NAME);
  if (listed(env_or_empty("KIT_AGENT_CHILD"), name)) {
    // Never dropped: only the agent's end may end it.
    static std::optional<process::Child> engine;
    auto started = process::spawn({{"sleep", "300"}});
    if (started) engine.emplace(std::move(*started));
  }

  if (listed(env_or_empty("KIT_AGENT_HELPER"), name)) {
    static std::optional<process::Child> helper;
    process::SpawnOptions shell;
    shell.argv = {"sh", "-c", "setsid sleep 300 & wait"};
    shell.new_process_group = true;
    auto started = process::spawn(shell);
    if (started) helper.emplace(std::move(*started));
  }

  if (listed(env_or_empty("KIT_AGENT_DETACHED"), name)) {
    // "setsid -f" starts the program in a new session and returns at once.
    auto starter = process::spawn({{"setsid", "-f", "sleep", "300"}});
    if (starter) (void)starter->wait();
  }

  telemetry::CleanupAction cleanup;
  if (auto path = env_or_empty("KIT_AGENT_CLEANUP_FILE"); !path.empty()) {
    cleanup = [path] {
      std::ofstream(path) << "cleaned up";
      LOG.info("clean-up finished");
    };
  }
  if (!listed(env_or_empty("KIT_AGENT_DEAF"), name)) {
    bus::Client listener_bus = client;
    if (env_or_empty("KIT_AGENT_LISTENER_BUS") == "closed") {
      listener_bus = co_await telemetry::connect_to_nats_bus(DISPLAY_NAME);
      listener_bus.close();
    }
    telemetry::spawn_micro_daemon_shutdown_listener_with_cleanup(ex, listener_bus, DISPLAY_NAME,
                                                                 std::move(cleanup));
  }

  const std::string panic = env_or_empty("KIT_AGENT_PANIC");
  if (panic == "task") {
    // Over before the first heartbeat, so that a test which waits for the
    // heartbeat knows the report is out.
    auto side = runtime::spawn_task(ex, "side task", failing_task());
    while (!side.finished()) co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
  if (panic == "terminate") asio::post(ex, [] { throw std::runtime_error("escaped the runtime"); });

  telemetry::spawn_micro_daemon_heartbeat_task(ex, client, name, 5);
}

}  // namespace

int main() {
  runtime::Runtime rt;
  runtime::spawn_task(rt.executor(), "main", run_agent(rt.executor()));
  rt.run();
  return 0;
}
