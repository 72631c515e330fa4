// Throughput of the database writer, JetStream -> SQLite, for 10 000 config
// writes published as fast as the publisher's acknowledgements allow. Two
// runs: "live" publishes while ledgerkeep runs (the rate is then the
// publisher's); "backlog" publishes the same writes while ledgerkeep is down
// and starts it afterwards, which shows ledgerkeep's own rate. Rates come
// from ledgerkeep's own log timestamps (first to last applied write).
//
// The anchor, measured in the same run on the same file system: the same
// upserts straight into a database opened with the same pragmas, one
// connection, each statement its own transaction. The backlog rate divided
// by it is the figure to watch (target: at least 1.5).
//
// Processor time, which a busy machine disturbs less than rates: what
// ledgerkeep used per applied write while it took them (from its start's
// "Listening" line to the last write), against the processor time of one
// bare upsert measured in the same run. Live writes arrive one by one and
// each is a batch of its own, so that figure shows what every batch costs
// beside its writes; the backlog's batches are full.
//
// Run inside the sandbox (it uses the product's fixed paths and port):
//   scripts/sandbox build/bin/ledgerkeep_bench [writes]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <time.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <memory>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "db_writer.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

namespace {

constexpr double TARGET_PER_SECOND = 10000.0;
constexpr double TARGET_RATIO_TO_BARE = 1.5;

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Bare {
  double per_second = 0;
  double cpu_us_per_upsert = 0;
};

// Upserts per second of the same writes (100 keys) straight into a database
// beside the product's, opened the same way, one transaction per statement,
// and the processor time of each.
std::optional<Bare> bare_upserts(int writes) {
  const auto path = db::get_db_path_for(db::DbKind::Backup).parent_path() / "bench_bare_upserts.db";
  Bare bare;
  {
    auto conn = db::open_db_at(path);
    if (!conn) {
      std::fprintf(stderr, "bare database: %s\n", conn.error().message.c_str());
      return std::nullopt;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = process_cpu_seconds();
    for (int i = 0; i < writes; ++i) {
      if (!db::set_config_val(*conn, "bare_key_" + std::to_string(i % 100), std::to_string(i))) return std::nullopt;
    }
    bare.cpu_us_per_upsert = (process_cpu_seconds() - cpu0) * 1e6 / writes;
    bare.per_second = writes / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return bare;
}

// "2026-12-14T16:27:01.715903Z" -> seconds since the epoch.
double parse_log_time(const std::string& line) {
  std::tm tm{};
  if (line.size() < 27 || ::strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return -1;
  return static_cast<double>(::timegm(&tm)) + std::stod(line.substr(20, 6)) / 1e6;
}

struct Figures {
  double publish_s = 0;
  double apply_s = 0;
  double applied_per_s = 0;
  double cpu_us_per_write = 0;
};

// Publishes `writes` config commands (to 100 keys) and waits until ledgerkeep
// has applied the last; with `backlog` ledgerkeep starts only afterwards.
std::optional<Figures> run_once(fenlatch_test::NatsServer& nats, int writes, bool backlog) {
  Figures f;
  std::unique_ptr<fenlatch_test::ProgramRun> writer;
  long ticks_listening = 0;
  auto output = [&] { return writer ? writer->output() : std::string(); };
  auto start_writer = [&]() -> bool {
    proc::SpawnOptions o;
    o.argv = {fenlatch_test::program_path("ledgerkeep").string()};
    o.env_overrides = {{"NATS_URL", nats.url()}, {"NATS_AUTH_TOKEN", nats.token()}, {"NO_COLOR", "1"}};
    writer = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
    if (!writer->ok()) {
      std::fprintf(stderr, "ledgerkeep: %s\n", writer->error().c_str());
      return false;
    }
    if (!writer->wait_for_text("Listening for reliable", 30s)) {
      std::fprintf(stderr, "ledgerkeep did not start:\n%s\n", output().c_str());
      return false;
    }
    ticks_listening = fenlatch_test::cpu_ticks(writer->pid());
    return true;
  };
  auto stop_writer = [&] {
    if (!writer) return;
    writer->signal(SIGTERM);
    (void)writer->wait_exit(30s);
  };

  if (!backlog && !start_writer()) return std::nullopt;
  const std::string tag = backlog ? "b" : "l";
  const auto t0 = std::chrono::steady_clock::now();
  auto published = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<int> {
    bus::ConnectOptions co;
    co.url = nats.url();
    co.token = nats.token();
    auto client = co_await bus::Client::connect(std::move(co));
    if (!client) co_return 0;
    auto js = client->jetstream();
    if (!js) co_return 0;
    auto config = ledgerkeep::db_writer_stream_config();
    auto stream = co_await js->get_or_create_stream(std::move(config));
    if (!stream) co_return 0;
    const bus::Headers none;
    int n = 0;
    for (int i = 0; i < writes; ++i) {
      const std::string payload =
          db::DbWriteCommand{0, tag + "_key_" + std::to_string(i % 100), std::to_string(i), "", ""}.encode();
      auto ack = co_await js->publish("db.write.backup", payload, none, 5s);
      if (ack) ++n;
    }
    co_return n;
  }, 600s);
  f.publish_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!published || *published != writes) {
    std::fprintf(stderr, "publishing failed\n");
    stop_writer();
    return std::nullopt;
  }
  if (backlog && !start_writer()) return std::nullopt;
  const std::string last_key = tag + "_key_" + std::to_string((writes - 1) % 100);
  const bool done = fenlatch_test::wait_until(
      [&] {
        auto c = db::get_db_connection_for(db::DbKind::Backup);
        if (!c) return false;
        auto v = db::get_config_val(*c, last_key);
        return v && *v == std::to_string(writes - 1);
      },
      300s, 20ms);
  const long ticks_done = writer ? fenlatch_test::cpu_ticks(writer->pid()) : -1;
  stop_writer();
  if (!done) {
    std::fprintf(stderr, "not every write was applied\n");
    return std::nullopt;
  }
  const std::string text = output();
  double first = -1, last = -1;
  int applied = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.find("Successfully executed op") != std::string::npos) {
      const double t = parse_log_time(line);
      if (first < 0) first = t;
      last = t;
      ++applied;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  f.apply_s = last - first;
  f.applied_per_s = f.apply_s > 0 ? (applied - 1) / f.apply_s : 0;
  if (ticks_done >= 0 && ticks_listening >= 0 && applied > 0) {
    f.cpu_us_per_write =
        static_cast<double>(ticks_done - ticks_listening) / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 1e6 / applied;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (!fenlatch_test::in_sandbox()) {
    std::fprintf(stderr, "run me inside scripts/sandbox\n");
    return 2;
  }
  const int writes = argc > 1 ? std::stoi(argv[1]) : 10000;
  fenlatch_test::NatsServer nats;
  if (auto st = nats.start(); !st) {
    std::fprintf(stderr, "nats-server: %s\n", st.error().message.c_str());
    return 1;
  }

  const auto live = run_once(nats, writes, /*backlog=*/false);
  if (!live) return 1;
  const auto backlog = run_once(nats, writes, /*backlog=*/true);
  if (!backlog) return 1;
  const auto bare = bare_upserts(writes);
  if (!bare) return 1;
  std::printf("live:    published %d in %.2f s (%.0f/s, each publish awaiting its ack); applied at %.0f/s\n", writes,
              live->publish_s, writes / live->publish_s, live->applied_per_s);
  std::printf("backlog: applied %d at %.0f commands/s (%.2f s)\n", writes, backlog->applied_per_s,
              backlog->apply_s);
  std::printf("bare upserts (same statement and pragmas, one transaction each): %.0f/s, %.1f us CPU each\n",
              bare->per_second, bare->cpu_us_per_upsert);
  std::printf("ratio backlog rate / bare upserts: %.2f (target >= %.1f)\n", backlog->applied_per_s / bare->per_second,
              TARGET_RATIO_TO_BARE);
  std::printf("ledgerkeep CPU per write / bare upsert CPU: live %.2f (%.1f us), backlog %.2f (%.1f us)\n",
              live->cpu_us_per_write / bare->cpu_us_per_upsert, live->cpu_us_per_write,
              backlog->cpu_us_per_write / bare->cpu_us_per_upsert, backlog->cpu_us_per_write);
  std::printf("ratio of the backlog rate to the %.0f/s target: %.2f\n", TARGET_PER_SECOND,
              backlog->applied_per_s / TARGET_PER_SECOND);
  return 0;
}
