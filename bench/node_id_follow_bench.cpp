// What the backup worker's following of its node id costs while the local
// databases are written (target: at most 1 % of a core above the same
// worker idle). The real worker runs beside a test bus; the bench measures
// its processor time (user and system, from /proc) over phases of equal
// length, in one run:
//   idle            nothing writes the databases;
//   ledgerkeep 400  the real database writer applies 400 "db.write.backup"
//                   writes a second (the bench publishes them, paced);
//   telemetry 2000  2 000 upserts a second to the Telemetry database;
//   backup 2000     2 000 upserts a second to the Backup database;
// each against the idle phase, the anchor.
//
// Run inside the sandbox (it uses the product's fixed paths and port):
//   scripts/sandbox build/bin/node_id_follow_bench [seconds per phase, default 15]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TARGET_POINTS_ABOVE_IDLE = 1.0;

// Runs `write` `per_second` times a second, paced in steps of 10 ms, until
// `until`; yields how many ran.
long paced(int per_second, Clock::time_point until, const std::function<bool(long)>& write) {
  const auto step = 10ms;
  const int per_step = std::max(1, per_second / 100);
  long n = 0;
  auto next = Clock::now();
  while (Clock::now() < until) {
    for (int i = 0; i < per_step; ++i) {
      if (write(n)) ++n;
    }
    next += step;
    std::this_thread::sleep_until(next);
  }
  return n;
}

struct Phase {
  std::string name;
  double worker_cpu = 0;  // percent of one core
  double writer_cpu = -1;
  long writes = 0;
  double seconds = 0;
};

std::unique_ptr<fenlatch_test::ProgramRun> start(const std::string& program,
                                                 std::map<std::string, std::string> env) {
  proc::SpawnOptions o;
  o.argv = {fenlatch_test::program_path(program).string()};
  o.env_overrides = std::move(env);
  auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
  if (!run->ok()) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), run->error().c_str());
    return nullptr;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fenlatch_test::in_sandbox()) {
    std::fprintf(stderr, "run me inside scripts/sandbox\n");
    return 2;
  }
  const auto phase_length = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 15);
  fenlatch_test::NatsServer nats;
  if (auto st = nats.start(); !st) {
    std::fprintf(stderr, "nats-server: %s\n", st.error().message.c_str());
    return 1;
  }
  {
    auto backup = db::get_db_connection_for(db::DbKind::Backup);
    auto telemetry = db::get_db_connection_for(db::DbKind::Telemetry);
    if (!backup || !telemetry || !db::set_config_val(*backup, "node_id", "node-bench").ok()) {
      std::fprintf(stderr, "databases: cannot be prepared\n");
      return 1;
    }
  }
  auto writer = start("ledgerkeep", {{"NATS_URL", nats.url()}, {"NATS_AUTH_TOKEN", nats.token()}, {"NO_COLOR", "1"}});
  if (!writer || !writer->wait_for_text("Listening for reliable", 30s)) {
    std::fprintf(stderr, "ledgerkeep did not start\n%s\n", writer ? writer->output().c_str() : "");
    return 1;
  }
  auto worker = start("snapwright", {{"FENLATCH_SECRET_TOKEN", nats.token()},
                                     {"FENLATCH_NETWORK_PROBE_HOST", "localhost"},
                                     {"FENLATCH_NETWORK_PROBE_ADDRESS", "127.0.0.1"},
                                     {"NO_COLOR", "1"}});
  if (!worker) return 1;
  // The worker stands once its stream and consumer do.
  auto stood = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    bus::ConnectOptions co(nats.url(), nats.token());
    auto client = co_await bus::Client::connect(std::move(co));
    if (!client) co_return false;
    auto js = client->jetstream();
    if (!js) co_return false;
    for (int i = 0; i < 600; ++i) {
      auto info = co_await js->consumer_info("BACKUP_SERVICE_STREAM", "backup-service-consumer");
      if (info) co_return true;
      co_await fenlatch_core::runtime::sleep_for(100ms);
    }
    co_return false;
  }, 120s);
  if (!stood || !*stood) {
    std::fprintf(stderr, "the worker's stream never stood\n%s\n", worker->output().c_str());
    return 1;
  }
  const auto worker_pid = worker->pid();
  const auto writer_pid = writer->pid();
  // The worker's own start settles first.
  std::this_thread::sleep_for(5s);

  const double ticks_per_s = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::vector<Phase> phases;
  const auto measure = [&](const std::string& name, const std::function<long(Clock::time_point)>& load) {
    Phase p;
    p.name = name;
    const long w0 = fenlatch_test::cpu_ticks(worker_pid);
    const long l0 = fenlatch_test::cpu_ticks(writer_pid);
    const auto t0 = Clock::now();
    p.writes = load(t0 + phase_length);
    const auto t1 = Clock::now();
    p.seconds = std::chrono::duration<double>(t1 - t0).count();
    p.worker_cpu = (fenlatch_test::cpu_ticks(worker_pid) - w0) / ticks_per_s / p.seconds * 100.0;
    p.writer_cpu = (fenlatch_test::cpu_ticks(writer_pid) - l0) / ticks_per_s / p.seconds * 100.0;
    phases.push_back(p);
    std::fprintf(stderr, "%s done\n", name.c_str());
  };
  const auto direct = [](db::DbKind kind, int rate) {
    return [kind, rate](Clock::time_point until) -> long {
      auto conn = db::get_db_connection_for(kind);
      if (!conn) return 0;
      return paced(rate, until, [&](long n) {
        return db::set_config_val(*conn, "bench_key_" + std::to_string(n % 100), std::to_string(n)).ok();
      });
    };
  };

  measure("idle", [](Clock::time_point until) -> long {
    std::this_thread::sleep_until(until);
    return 0;
  });
  measure("ledgerkeep 400 backup writes/s", [&](Clock::time_point until) -> long {
    auto n = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<long> {
      bus::ConnectOptions co(nats.url(), nats.token());
      auto client = co_await bus::Client::connect(std::move(co));
      if (!client) co_return 0;
      long sent = 0;
      auto next = Clock::now();
      while (Clock::now() < until) {
        for (int i = 0; i < 4; ++i, ++sent) {
          const std::string payload =
              db::DbWriteCommand{0, "bench_lk_" + std::to_string(sent % 100), std::to_string(sent), "", ""}.encode();
          (void)client->publish("db.write.backup", payload);
        }
        next += 10ms;
        asio::steady_timer timer(co_await asio::this_coro::executor, next);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_await client->flush();
      co_return sent;
    }, phase_length + 60s);
    return n.value_or(0);
  });
  measure("telemetry 2000 writes/s", direct(db::DbKind::Telemetry, 2000));
  measure("backup 2000 writes/s", direct(db::DbKind::Backup, 2000));
  measure("idle again", [](Clock::time_point until) -> long {
    std::this_thread::sleep_until(until);
    return 0;
  });

  const double idle = phases.front().worker_cpu;
  std::printf("%-32s %8s %10s %12s %14s\n", "phase", "writes/s", "worker %", "above idle", "ledgerkeep %");
  bool met = true;
  for (const Phase& p : phases) {
    const double above = p.worker_cpu - idle;
    if (above > TARGET_POINTS_ABOVE_IDLE) met = false;
    std::printf("%-32s %8.0f %10.2f %12.2f %14.2f\n", p.name.c_str(), p.writes / p.seconds, p.worker_cpu, above,
                p.writer_cpu);
  }
  std::printf("target: at most %.1f %% of a core above idle in every phase: %s\n", TARGET_POINTS_ABOVE_IDLE,
              met ? "met" : "NOT met");
  worker->signal(SIGTERM);
  (void)worker->wait_exit(30s);
  writer->signal(SIGTERM);
  (void)writer->wait_exit(30s);
  return 0;
}
