// Idle footprint of every agent that is built, beside a floor program that
// links nats.c and SQLite and does nothing (footprint_floor), all started in
// one run against one real nats-server. For each: resident memory after the
// idle time and the share of one core used during it (targets: at most 10 MB
// and 0.5 %). Then the database writer takes a burst of 50 000 mixed writes,
// a few of them about 1 MB, and its resident memory is read again once it
// has been idle for a while: what a burst leaves behind.
//
// Run inside the sandbox (the agents use the product's fixed paths and port):
//   scripts/sandbox build/bin/idle_footprint_bench [idle seconds, default 60]
//
// The agents are looked for beside this program; those not built yet are
// listed as missing, and join the run once they exist.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db_writer.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace proc = fenlatch_core::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The agents the watchdog starts, in its order.
const char* const AGENTS[] = {"ledgerkeep", "rootsmith", "patchwarden", "fleetwatch", "snapwright"};
constexpr double TARGET_MB = 10.0;
constexpr double TARGET_CPU_PERCENT = 0.5;
constexpr int BURST_WRITES = 50000;
constexpr int BURST_LARGE_VALUES = 5;
constexpr std::size_t LARGE_VALUE_BYTES = 1000 * 1000;  // under the bus's 1 MiB message limit

struct Watched {
  std::string name;
  std::unique_ptr<fenlatch_test::ProgramRun> run;
  long start_ticks = 0;
  long start_switches = 0;
};

// How often the process's threads have given up the processor of their own
// accord so far (each a sleep that ended in a wakeup): the sum of every
// thread's voluntary context switches.
long voluntary_switches(long pid) {
  long total = 0;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// Resident memory in MB (VmRSS); -1 when the process is gone.
double rss_mb(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// The program's process while it still runs.
std::optional<long> pid_of(const fenlatch_test::ProgramRun& run) {
  const long pid = run.pid();
  if (pid <= 0 || rss_mb(pid) < 0) return std::nullopt;
  return pid;
}

std::unique_ptr<fenlatch_test::ProgramRun> start(const fenlatch_test::NatsServer& nats, std::vector<std::string> argv) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.env_overrides = {{"NATS_URL", nats.url()},
                     {"NATS_AUTH_TOKEN", nats.token()},
                     {"FENLATCH_SECRET_TOKEN", nats.token()},
                     {"NO_COLOR", "1"}};
  return std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
}

// 50 000 writes: config values over 500 keys, location adds and removes, and
// a few values of about 1 MB; waits until the writer has applied the last.
bool burst(const fenlatch_test::NatsServer& nats) {
  auto sent = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    bus::ConnectOptions co(nats.url(), nats.token());
    auto client = co_await bus::Client::connect(std::move(co));
    if (!client) co_return false;
    auto js = client->jetstream();
    if (!js) co_return false;
    const bus::Headers none;
    for (int i = 0; i < BURST_WRITES; ++i) {
      db::DbWriteCommand cmd;
      if (i % 10 == 7) {
        cmd.op_type = i % 20 == 7 ? 1 : 2;
        cmd.path = "/Users/bench/folder" + std::to_string(i % 50);
      } else {
        cmd.key = "burst_" + std::to_string(i % 500);
        const bool large = i % (BURST_WRITES / BURST_LARGE_VALUES) == 1;
        cmd.value = large ? std::string(LARGE_VALUE_BYTES, 'v') : std::to_string(i);
      }
      if (i == BURST_WRITES - 1) {
        cmd.op_type = 0;
        cmd.key = "burst_done";
        cmd.value = "yes";
      }
      const std::string payload = cmd.encode();
      auto ack = co_await js->publish(i % 3 == 0 ? "db.write.telemetry" : "db.write.backup", payload, none, 10s);
      if (!ack) co_return false;
    }
    co_return true;
  }, 900s);
  if (!sent || !*sent) return false;
  return fenlatch_test::wait_until(
      [] {
        auto c = db::get_db_connection_for(db::DbKind::Backup);
        if (!c) return false;
        auto v = db::get_config_val(*c, "burst_done");
        return v && *v == std::string("yes");
      },
      600s, 50ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (!fenlatch_test::in_sandbox()) {
    std::fprintf(stderr, "run me inside scripts/sandbox\n");
    return 2;
  }
  const int idle_seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  fenlatch_test::NatsServer nats;
  if (auto st = nats.start(); !st) {
    std::fprintf(stderr, "nats-server: %s\n", st.error().message.c_str());
    return 1;
  }

  std::vector<Watched> watched;
  const fs::path floor_db = db::get_db_path_for(db::DbKind::Backup).parent_path() / "footprint_floor.db";
  fs::create_directories(floor_db.parent_path());
  watched.push_back({"floor (nats.c + SQLite)",
                     start(nats, {fenlatch_test::program_path("footprint_floor").string(), floor_db.string()})});
  std::vector<std::string> missing;
  for (const char* agent : AGENTS) {
    const fs::path program = fenlatch_test::program_path(agent);
    if (!fs::exists(program)) {
      missing.emplace_back(agent);
      continue;
    }
    watched.push_back({agent, start(nats, {program.string()})});
  }
  for (auto& w : watched) {
    if (!w.run->ok()) {
      std::fprintf(stderr, "%s: %s\n", w.name.c_str(), w.run->error().c_str());
      return 1;
    }
  }
  // Past their start-up (bus connection, stream set-up, first heartbeat).
  std::this_thread::sleep_for(5s);
  for (auto& w : watched) {
    const auto pid = pid_of(*w.run);
    if (!pid) {
      std::fprintf(stderr, "%s is not running:\n%s\n", w.name.c_str(), w.run->output().c_str());
      return 1;
    }
    w.start_ticks = fenlatch_test::cpu_ticks(*pid);
    w.start_switches = voluntary_switches(*pid);
  }
  std::printf("idle for %d s against one nats-server...\n", idle_seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));

  const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double floor_mb = 0;
  double ledgerkeep_idle_mb = -1;
  std::printf("%-26s %9s %9s %11s %14s %10s\n", "program", "RSS MB", "x floor", "CPU % core", "CPU ms/idle min",
              "wakeups/s");
  for (auto& w : watched) {
    const auto pid = pid_of(*w.run);
    if (!pid) {
      std::printf("%-26s exited during the idle time\n", w.name.c_str());
      continue;
    }
    const double mb = rss_mb(*pid);
    const double cpu = (fenlatch_test::cpu_ticks(*pid) - w.start_ticks) / ticks_per_s / idle_seconds * 100.0;
    const double wakeups = static_cast<double>(voluntary_switches(*pid) - w.start_switches) / idle_seconds;
    if (floor_mb == 0) floor_mb = mb;
    if (w.name == "ledgerkeep") ledgerkeep_idle_mb = mb;
    std::printf("%-26s %9.2f %9.2f %11.3f %14.1f %10.1f\n", w.name.c_str(), mb, mb / floor_mb, cpu, cpu * 600.0,
                wakeups);
  }
  for (const auto& m : missing) std::printf("%-26s not built yet\n", m.c_str());
  std::printf("targets: each agent <= %.0f MB RSS and <= %.1f %% of a core\n", TARGET_MB, TARGET_CPU_PERCENT);

  if (ledgerkeep_idle_mb > 0) {
    std::fflush(stdout);
    if (!burst(nats)) {
      std::fprintf(stderr, "the burst of writes did not go through\n");
      return 1;
    }
    for (auto& w : watched) {
      if (w.name != "ledgerkeep") continue;
      const auto pid = pid_of(*w.run);
      if (!pid) return 1;
      const double right_after = rss_mb(*pid);
      std::this_thread::sleep_for(10s);
      const double idle_again = rss_mb(*pid);
      std::printf("ledgerkeep after %d mixed writes (%d of about 1 MB): %.2f MB right after, %.2f MB after 10 s "
                  "idle (idle before: %.2f MB, ratio %.2f)\n",
                  BURST_WRITES, BURST_LARGE_VALUES, right_after, idle_again, ledgerkeep_idle_mb,
                  idle_again / ledgerkeep_idle_mb);
    }
  }
  for (auto& w : watched) {
    w.run->signal(SIGTERM);
    (void)w.run->wait_exit(10s);
  }
  return 0;
}
