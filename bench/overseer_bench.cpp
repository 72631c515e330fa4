// How fast the watchdog brings the suite up and back: from the start of
// `overseer` to the first heartbeat of every agent built beside it (target
// 1.5 s), and from a kill -9 of an agent to the first heartbeat of its
// replacement (target 6 s: up to one 5 s supervision pass plus the agent's
// own start). Heartbeats are timed on arrival at a bus client of the bench's
// own, connected before the watchdog starts its agents. Then the stop: from
// SIGTERM to the watchdog's exit with every child gone (budget 3 s), with
// the agents hearing the stop broadcast, and, on every other run, with the
// bus server stopped (SIGSTOP) so that nobody hears it and every agent is
// killed at the end of the 2 s grace window.
//
// Run inside the sandbox (it uses the product's fixed paths and port):
//   scripts/sandbox build/bin/overseer_bench [runs]

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "supervisor.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double START_TARGET_S = 1.5;
constexpr double RESTART_TARGET_S = 6.0;
constexpr double TEARDOWN_BUDGET_S = 3.0;
constexpr const char* TOKEN = "overseer-bench-token";
constexpr const char* FIRST_BEAT = R"({"status":"alive","uptime_seconds":0})";

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<pid_t> pid_of(const fs::path& exe) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe && !ec) return std::stoi(e.path().filename().string());
  }
  return std::nullopt;
}

void report(const char* what, std::vector<double> v, double target) {
  if (v.empty()) {
    std::printf("%-42s no complete run\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  const double median = v[v.size() / 2];
  std::printf("%-42s median %.3f s, worst %.3f s over %zu runs; target %.1f s: median/target %.2f, worst/target %.2f\n",
              what, median, v.back(), v.size(), target, median / target, v.back() / target);
}

}  // namespace

int main(int argc, char** argv) {
  if (!fenlatch_test::in_sandbox()) {
    std::fprintf(stderr, "run inside the sandbox: scripts/sandbox %s\n", argv[0]);
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<overseer::AgentSpec> built;
  for (const auto& a : overseer::AGENTS) {
    if (fs::exists(fenlatch_test::program_path(std::string(a.program)))) built.push_back(a);
  }
  std::printf("agents built beside overseer:");
  for (const auto& a : built) std::printf(" %.*s", static_cast<int>(a.program.size()), a.program.data());
  std::printf("\n");
  if (built.empty()) return 1;

  std::vector<double> starts, restarts, stops_heard, stops_unheard;
  int emergencies = 0;
  for (int run = 0; run < runs; ++run) {
    fenlatch_test::BusRecorder bus("nats://127.0.0.1:34222", TOKEN, "heartbeat.*");
    proc::SpawnOptions o;
    o.argv = {fenlatch_test::program_path("overseer").string()};
    o.env_overrides = {{"FENLATCH_SECRET_TOKEN", TOKEN}, {"NO_COLOR", "1"}};
    o.env_remove = {"NATS_URL", "NATS_AUTH_TOKEN"};
    const auto t0 = Clock::now();
    fenlatch_test::ProgramRun suite(std::move(o));
    double slowest = 0;
    bool complete = true;
    for (const auto& a : built) {
      const std::string subject = "heartbeat." + std::string(a.heartbeat_id);
      auto beat = bus.wait_for([&](const auto& m) { return m.subject == subject && m.data == FIRST_BEAT; }, 15s);
      if (!beat) {
        complete = false;
        std::printf("run %d: no first heartbeat from %s\n", run + 1, subject.c_str());
        continue;
      }
      slowest = std::max(slowest, secs(beat->at - t0));
    }
    if (complete) starts.push_back(slowest);

    // A kill at a random moment of the 5 s pass cycle.
    const auto& victim = built[static_cast<std::size_t>(run) % built.size()];
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + std::rand() % 5000));
    const auto pid = pid_of(fenlatch_test::program_path(std::string(victim.program)));
    if (pid) {
      const std::string subject = "heartbeat." + std::string(victim.heartbeat_id);
      const auto killed = Clock::now();
      ::kill(*pid, SIGKILL);
      auto beat = bus.wait_for(
          [&](const auto& m) { return m.subject == subject && m.data == FIRST_BEAT && m.at > killed; }, 20s);
      if (beat) {
        restarts.push_back(secs(beat->at - killed));
      } else {
        std::printf("run %d: %s did not come back\n", run + 1, subject.c_str());
      }
    }
    const bool unheard = run % 2 == 1;
    if (unheard) {
      if (auto server = pid_of(proc::find_in_path("nats-server").value_or("nats-server"))) ::kill(*server, SIGSTOP);
    }
    const auto stop = Clock::now();
    suite.signal(SIGTERM);
    if (!suite.wait_exit(10s)) {
      std::printf("run %d: overseer did not stop\n", run + 1);
      continue;
    }
    const bool gone = fenlatch_test::wait_until([] { return fenlatch_test::other_processes().empty(); }, 10s);
    const double took = secs(Clock::now() - stop);
    if (suite.output().find("[Watchdog Emergency]") != std::string::npos) ++emergencies;
    if (!gone) std::printf("run %d: children left after the stop\n", run + 1);
    (unheard ? stops_unheard : stops_heard).push_back(took);
  }
  report("start to every agent's first heartbeat:", starts, START_TARGET_S);
  report("kill -9 of an agent to its next heartbeat:", restarts, RESTART_TARGET_S);
  report("SIGTERM to all gone, stop broadcast heard:", stops_heard, TEARDOWN_BUDGET_S);
  report("SIGTERM to all gone, bus server stopped:", stops_unheard, TEARDOWN_BUDGET_S);
  std::printf("stops that ran into the hard limit: %d\n", emergencies);
  return 0;
}
