// The whole suite as its users meet it: the watchdog started from the build
// tree with every real agent beside it, the real nats-server, the installed
// restic backing up into a local vault, and the cloud test server as the
// backend; driven and watched from outside (control requests, JetStream
// writes, heartbeats, the process table, the databases, the watchdog's
// output) while agents are killed and frozen and the bus server is killed.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_server.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/sample_tree.hpp"
#include "suite_sandbox.hpp"
#include "supervisor.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using fenlatch_test::RecordedMessage;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using overseer_test::READY_LINE;
using overseer_test::TOKEN;

constexpr const char* NODE = "node-suite";
// A session token whose expiry lies in 2100 (payload {"exp":4102444800}).
constexpr const char* SESSION = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.sig";
constexpr const char* FIRST_BEAT = R"({"status":"alive","uptime_seconds":0})";
constexpr const char* SERVER_SPAWN_LINE = "[Watchdog] Spawning NATS JetStream server: ";

// The work that must survive a restart: each consuming agent's stream and
// durable consumer.
struct DurableQueue {
  const char* stream;
  const char* consumer;
};
constexpr DurableQueue QUEUES[] = {{"BACKUP_SERVICE_STREAM", "backup-service-consumer"},
                                   {"MONITOR_UPDATER", "monitor-updater-consumer"},
                                   {"ELEVATED_HELPER", "elevated-helper-consumer"},
                                   {"DB_WRITER", "db-writer-consumer"}};

// How the four small agents name themselves when a stop request reaches them.
const std::map<std::string, std::string> STOP_NAMES = {{"ledgerkeep", "Database Writer"},
                                                       {"rootsmith", "Elevated Helper Service"},
                                                       {"patchwarden", "Monitor & Updater"},
                                                       {"fleetwatch", "Telemetry Service"}};

// The line each agent writes once its set-up on the bus (streams, consumers,
// bucket) is done. A bus server lost in the middle of that set-up ends the
// agent with "Error: ..." and status 1, and the watchdog starts it again: the
// cases that take the server away wait for these first.
const std::map<std::string, std::string> SETTLED_LINES = {
    {"ledgerkeep", "Listening for reliable database write requests on stream DB_WRITER"},
    {"rootsmith", "rootsmith starting (Elevated System & SMARTctl Diagnostics Service)..."},
    {"patchwarden", "Listening for system binary update commands on 'apply.update'..."},
    {"fleetwatch", "Starting autonomous telemetry loop with dynamic 4-mode governor..."},
    {"snapwright", "[Daemon] Active on NATS topic 'daemon.backup.control'"}};

// One local_config write sent through the database writer.
struct Write {
  std::string subject;  // "db.write.backup" or "db.write.telemetry"
  std::string key;
  std::string value;
  db::DbKind kind() const { return subject == "db.write.backup" ? db::DbKind::Backup : db::DbKind::Telemetry; }
};

std::vector<Write> writes_named(const std::string& prefix, int count) {
  std::vector<Write> out;
  for (int i = 0; i < count; ++i) {
    const std::string key = prefix + "." + std::to_string(i);
    out.push_back({i % 2 == 0 ? "db.write.backup" : "db.write.telemetry", key, "value of " + key});
  }
  return out;
}

fs::path program(std::string_view name) { return fenlatch_test::program_path(std::string(name)); }

std::string exit_alert(std::string_view agent, int signal) {
  return "[Watchdog Alert] Daemon process '" + std::string(agent) +
         "' exited with status: ExitStatus(unix_wait_status(" + std::to_string(signal) + ")). Respawning...\n";
}

class WholeSuite : public overseer_test::SuiteSandbox {
 protected:
  // The desktop app's cloud settings, pointing every agent at the cloud test
  // server.
  void connect_cloud() {
    fenlatch_test::set_backup_config("supabase_url", cloud_.base_url());
    fenlatch_test::set_backup_config("supabase_anon_key", "anon");
    fenlatch_test::set_backup_config("session_token", SESSION);
    fenlatch_test::set_backup_config("node_id", NODE);
    fenlatch_test::set_config(db::DbKind::Telemetry, "node_id", NODE);
    fenlatch_test::set_config(db::DbKind::Telemetry, "tenant_id", "tenant-suite");
    cloud_.set_table("backup_nodes", json::array({{{"id", NODE}, {"status", "offline"}}}));
    cloud_.set_table("node_health_snapshots", json::array());
    cloud_.set_table("node_disks", json::array());
    cloud_.set_table("backup_job_runs", json::array());
    cloud_.set_table("node_explorer_queries", json::array());
  }

  // The watchdog from the build tree, with every agent heard from and every
  // durable queue standing.
  // `restic_bin`, when given, is the engine the backup worker runs.
  fenlatch_test::ProgramRun* start_whole_suite(const fs::path& restic_bin = {}) {
    connect_cloud();
    beats_.emplace(overseer::BUS_URL, TOKEN, "heartbeat.*");
    const auto started = Clock::now();
    // The sandbox has no internet: the backup worker's network probe looks
    // at the loopback. Without an engine named, RESTIC_BIN is dropped so the
    // installed restic is found the usual way.
    std::map<std::string, std::string> env = {{"FENLATCH_NETWORK_PROBE_HOST", "localhost"},
                                              {"FENLATCH_NETWORK_PROBE_ADDRESS", "127.0.0.1"}};
    std::vector<std::string> env_remove;
    if (restic_bin.empty()) {
      env_remove.push_back("RESTIC_BIN");
    } else {
      env["RESTIC_BIN"] = restic_bin.string();
    }
    auto* run = start_program(program("overseer"), env, env_remove);
    watchdog_ = run->pid();
    // Ready within the watchdog's probe: it tries 30 times, 100 ms apart, and
    // names the attempt that reached the server. How long that takes in
    // seconds depends on the machine (a busy one, or the sanitizer build,
    // slows every attempt), so the time from the watchdog's line announcing
    // the server is printed, not held to a limit.
    std::optional<Clock::time_point> spawned_at;
    EXPECT_TRUE(fenlatch_test::wait_until(
        [&] {
          const std::string out = run->output();
          if (!spawned_at && out.find(SERVER_SPAWN_LINE) != std::string::npos) spawned_at = Clock::now();
          return out.find(READY_LINE) != std::string::npos;
        },
        30s, 2ms))
        << run->output();
    const auto ready_at = Clock::now();
    EXPECT_TRUE(spawned_at.has_value()) << run->output();
    {
      const std::string out = run->output();
      const std::string probed = "(probed in ";
      const auto at = out.find(probed, out.find(READY_LINE));
      EXPECT_NE(at, std::string::npos) << out;
      if (at != std::string::npos) {
        const int ms = std::atoi(out.c_str() + at + probed.size());
        EXPECT_TRUE(ms >= 100 && ms <= 3000 && ms % 100 == 0) << out.substr(at, 40);
      }
    }
    std::printf("bus server ready %.2f s after its start, %.2f s after the watchdog's\n",
                std::chrono::duration<double>(ready_at - spawned_at.value_or(started)).count(),
                std::chrono::duration<double>(ready_at - started).count());
    EXPECT_TRUE(beats_->wait_connected()) << run->output();
    expect_every_agent_beats(started, *run);
    std::vector<std::string> missing;
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return (missing = missing_queues()).empty(); }, 60s, 200ms))
        << ::testing::PrintToString(missing) << "\n"
        << run->output();
    for (const auto& a : overseer::AGENTS) EXPECT_EQ(pids_of(a.program).size(), 1u) << a.program;
    expect_agents_settled(*run, 1);
    return run;
  }

  // A heartbeat from every agent after `since`; with `first`, the first one
  // of a process started since.
  void expect_every_agent_beats(Clock::time_point since, fenlatch_test::ProgramRun& run, bool first = false) {
    for (const auto& a : overseer::AGENTS) {
      EXPECT_TRUE(beats_->wait_for(
          [&](const RecordedMessage& m) {
            return m.subject == "heartbeat." + std::string(a.heartbeat_id) && m.at > since &&
                   (!first || m.data == FIRST_BEAT);
          },
          60s))
          << "no heartbeat from " << a.program << "\n"
          << run.output();
    }
  }

  // Every agent that sets up on the bus has done so `starts` times.
  void expect_agents_settled(fenlatch_test::ProgramRun& run, std::size_t starts) {
    for (const auto& [agent, line] : SETTLED_LINES) {
      EXPECT_TRUE(fenlatch_test::wait_until(
          [&, line = line] { return fenlatch_test::occurrences(run.output(), line) >= starts; }, 60s))
          << agent << "\n"
          << run.output();
    }
  }

  // The agent's process as the watchdog started it (not a child of it).
  std::set<pid_t> pids_of(std::string_view agent) const {
    return fenlatch_test::pids_of(program(agent), watchdog_);
  }

  // Runs `work(client)` against the suite's bus with the installation's
  // token; nothing when it cannot connect or does not finish in time.
  template <class T, class F>
  static std::optional<T> on_bus(F work, std::chrono::milliseconds limit = 60s) {
    auto done = fenlatch_test::run_on_runtime(
        [&]() -> asio::awaitable<std::optional<T>> {
          bus::ConnectOptions options(overseer::BUS_URL, TOKEN);
          auto client = co_await bus::Client::connect(std::move(options));
          if (!client.ok()) co_return std::nullopt;
          T value = co_await work(*client);
          co_return value;
        },
        limit);
    return done ? *done : std::nullopt;
  }

  // The durable queues (and the telemetry bucket) the server does not hold;
  // empty when every one stands.
  static std::vector<std::string> missing_queues() {
    auto missing = on_bus<std::vector<std::string>>([](bus::Client& client) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto js = client.jetstream();
      if (!js.ok()) co_return std::vector<std::string>{"jetstream: " + js.error().message};
      for (const auto& q : QUEUES) {
        std::string stream = q.stream;
        std::string consumer = q.consumer;
        auto info = co_await js->consumer_info(stream, consumer);
        if (!info.ok()) out.push_back(stream + "/" + consumer + ": " + info.error().message);
      }
      std::string bucket = "TELEMETRY";
      auto kv = co_await js->key_value(bucket);
      if (!kv.ok()) out.push_back("bucket TELEMETRY: " + kv.error().message);
      co_return out;
    });
    return missing.value_or(std::vector<std::string>{"no answer from the bus"});
  }

  // Hands each write to the bus server's stream, waiting for its
  // acknowledgement; the first failure's text, empty when all were taken.
  static std::string send_writes(const std::vector<Write>& writes) {
    auto sent = on_bus<std::string>([&](bus::Client& client) -> asio::awaitable<std::string> {
      auto js = client.jetstream();
      if (!js.ok()) co_return "jetstream: " + js.error().message;
      for (const auto& w : writes) {
        const bus::Headers none;
        std::string payload = db::DbWriteCommand{0, w.key, w.value, "", ""}.encode();
        auto ack = co_await js->publish(w.subject, std::move(payload), none, 10s);
        if (!ack.ok()) co_return w.key + ": " + ack.error().message;
      }
      co_return std::string();
    });
    return sent.value_or("no answer from the bus");
  }

  // The writes not (yet) in their database.
  static std::vector<std::string> unwritten(const std::vector<Write>& writes) {
    std::vector<std::string> out;
    for (const auto& w : writes) {
      if (fenlatch_test::config(w.kind(), w.key) != w.value) out.push_back(w.key);
    }
    return out;
  }

  void expect_all_written(const std::vector<Write>& writes, fenlatch_test::ProgramRun& run) {
    std::vector<std::string> left;
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return (left = unwritten(writes)).empty(); }, 60s, 50ms))
        << ::testing::PrintToString(left) << "\n"
        << run.output();
  }

  // One request on the backup worker's control channel; the reply parsed.
  static json control(const std::string& command, json extra = json::object()) {
    extra["token"] = TOKEN;
    extra["command"] = command;
    const std::string request = extra.dump();
    auto reply = on_bus<std::string>([&](bus::Client& client) -> asio::awaitable<std::string> {
      auto r = co_await client.request("daemon.backup.control", request, 10s);
      co_return r.ok() ? std::string(r->data()) : std::string();
    });
    json parsed = json::parse(reply.value_or(""), nullptr, false);
    return parsed.is_object() ? parsed : json::object();
  }

  // The backup worker's log (beside it in the build tree, as this case
  // sees it) from `from` on.
  static std::string worker_log_since(std::uintmax_t from) {
    const std::string text = fenlatch_test::read_file(program("fenlatch_backup_service.log"));
    return from < text.size() ? text.substr(from) : std::string();
  }
  static std::uintmax_t worker_log_size() {
    std::error_code ec;
    const auto n = fs::file_size(program("fenlatch_backup_service.log"), ec);
    return ec ? 0 : n;
  }

  // SIGTERM: every agent leaves by itself on the watchdog's stop request
  // (none is force-terminated), saying so, the database writer after its
  // checkpoint; the watchdog's own checks of a clean stop come on top.
  void stop_whole_suite(fenlatch_test::ProgramRun& run) {
    const auto log_from = worker_log_size();
    const auto stopped = stop_and_expect_clean(run);
    const std::string& out = stopped.output;
    for (const auto& [agent, name] : STOP_NAMES) {
      EXPECT_EQ(fenlatch_test::occurrences(
                    out, "[Shutdown Handler] Received NATS system shutdown request. Exiting " + name + " cleanly..."),
                1u)
          << agent << "\n"
          << out;
    }
    const auto checkpoint = out.find("[Database Writer] Checkpointing SQLite WAL buffers before shutdown...");
    EXPECT_NE(checkpoint, std::string::npos) << out;
    EXPECT_NE(out.find("[Database Writer] SQLite WAL checkpoint complete.", checkpoint), std::string::npos) << out;
    EXPECT_NE(worker_log_since(log_from).find(
                  "[Backup Service] Received NATS system.shutdown_request signal. Initiating graceful shutdown..."),
              std::string::npos);
    EXPECT_EQ(out.find("exceeded graceful window"), std::string::npos) << out;
  }

  fenlatch_test::CloudServer cloud_;
  fenlatch_test::TempDir work_;
  std::optional<fenlatch_test::BusRecorder> beats_;
  pid_t watchdog_ = 0;
};

TEST_F(WholeSuite, ABackupStartedOverTheControlChannelRestoresAndTheSuiteStopsInOrder) {
  auto* run = start_whole_suite();

  const fs::path source = work_ / "source";
  fenlatch_test::make_sample_tree(source);
  const std::string vault = (work_ / "vault").string();
  const json started = control("start_backup", {{"job_id", "job-suite"},
                                                {"paths", {source.string()}},
                                                {"raw_vault_target_path", vault},
                                                {"secure_vault_password", "suite vault pw"}});
  EXPECT_EQ(started, json::parse(R"({"success":true,"message":"Backup ingestion initialized successfully"})"))
      << run->output();
  // The job has ended once the worker is idle again.
  ASSERT_TRUE(fenlatch_test::wait_until([] { return control("get_status")["status"] == "Active (Idle)"; }, 180s,
                                        200ms))
      << run->output();
  fenlatch_test::ResticRepo repo(vault, "suite vault pw", work_ / "cache");
  const auto ids = repo.snapshot_ids();
  ASSERT_EQ(ids.size(), 1u) << run->output();
  repo.restore(ids.front(), work_ / "restored");
  EXPECT_EQ(fenlatch_test::compare_trees(source, work_ / "restored" / source.relative_path()), "");

  // The agents reach the cloud backend the desktop app named.
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return !cloud_.requests_to("/rest/v1/backup_nodes").empty(); }, 60s))
      << run->output();

  // A second watchdog leaves the running suite alone and exits 0.
  std::map<std::string, std::set<pid_t>> before;
  for (const auto& a : overseer::AGENTS) before[std::string(a.program)] = pids_of(a.program);
  const auto servers = fenlatch_test::pids_of(proc::find_in_path("nats-server").value());
  auto* second = start_program(program("overseer"));
  const auto st = second->wait_exit(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_EQ(second->output(), "[Watchdog] Another instance of watchdog is already running. Exiting.\n");
  for (const auto& a : overseer::AGENTS) EXPECT_EQ(pids_of(a.program), before[std::string(a.program)]) << a.program;
  EXPECT_EQ(fenlatch_test::pids_of(proc::find_in_path("nats-server").value()), servers);

  stop_whole_suite(*run);
}

TEST_F(WholeSuite, EachAgentKilledIsBackWithinSixSecondsAndNoWriteIsLost) {
  auto* run = start_whole_suite();
  for (const auto& a : overseer::AGENTS) {
    SCOPED_TRACE(std::string(a.program));
    const auto old = pids_of(a.program);
    ASSERT_EQ(old.size(), 1u);
    // Writes still on their way (taken by the stream, perhaps not yet
    // applied) when the agent dies, and writes sent while it is gone.
    const auto before = writes_named("kill." + std::string(a.program) + ".before", 20);
    const auto after = writes_named("kill." + std::string(a.program) + ".after", 20);
    ASSERT_EQ(send_writes(before), "");
    const auto killed_at = Clock::now();
    ASSERT_EQ(::kill(*old.begin(), SIGKILL), 0);
    ASSERT_EQ(send_writes(after), "");
    std::optional<pid_t> successor;
    ASSERT_TRUE(fenlatch_test::wait_until(
        [&] {
          for (pid_t p : pids_of(a.program)) {
            if (!old.count(p)) successor = p;
          }
          return successor.has_value();
        },
        60s, 2ms))
        << run->output();
    const auto respawned_at = Clock::now();

    const auto beat = beats_->wait_for(
        [&](const RecordedMessage& m) {
          return m.subject == "heartbeat." + std::string(a.heartbeat_id) && m.at > killed_at && m.data == FIRST_BEAT;
        },
        60s);
    ASSERT_TRUE(beat.has_value()) << run->output();
    // The watchdog's share (noticing the end and starting the program again)
    // fits the promise in every build; the program's own start until its
    // first heartbeat takes seconds more in the sanitizer build, so there the
    // whole round trip is reported rather than held to it.
    const auto back_after = beat->at - killed_at;
    EXPECT_LE(respawned_at - killed_at, 6s) << run->output();
    if (!fenlatch_test::SANITIZER_BUILD) {
      EXPECT_LE(back_after, 6s) << run->output();
    }
    std::printf("%s started again %.2f s and back with a heartbeat %.2f s after SIGKILL\n",
                std::string(a.program).c_str(), std::chrono::duration<double>(respawned_at - killed_at).count(),
                std::chrono::duration<double>(back_after).count());
    EXPECT_EQ(pids_of(a.program), std::set<pid_t>{*successor});
    EXPECT_NE(run->output().find(exit_alert(a.program, SIGKILL)), std::string::npos) << run->output();

    expect_all_written(before, *run);
    expect_all_written(after, *run);
  }
  stop_whole_suite(*run);
}

TEST_F(WholeSuite, AFrozenAgentAndAKilledBusServerAreRecoveredFrom) {
  auto* run = start_whole_suite();
  std::map<std::string, std::set<pid_t>> first;
  for (const auto& a : overseer::AGENTS) first[std::string(a.program)] = pids_of(a.program);

  // A stopped telemetry agent falls silent: the monitor raises the alert and
  // asks for the restart, and the watchdog starts every agent anew.
  // The monitor only watches agents it has heard: the stop comes after a
  // telemetry heartbeat that followed the monitor's second one, by when its
  // heartbeat subscription surely stood.
  const auto monitor_beat = beats_->wait_for(
      [](const RecordedMessage& m) { return m.subject == "heartbeat.monitor_updater" && m.data != FIRST_BEAT; }, 30s);
  ASSERT_TRUE(monitor_beat.has_value()) << run->output();
  ASSERT_TRUE(beats_->wait_for(
      [&](const RecordedMessage& m) { return m.subject == "heartbeat.telemetry_service" && m.at > monitor_beat->at; },
      30s))
      << run->output();
  const pid_t frozen = *first["fleetwatch"].begin();
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  ASSERT_TRUE(run->wait_for_text(
      "[Watchdog Health Alert] Active subscriber received alert: 'Daemon telemetry_service non-responsive'. "
      "Supervision recovery active.\n",
      90s))
      << run->output();
  ASSERT_TRUE(run->wait_for_text(
      "[Watchdog] Instant restart signal received! Terminating active micro-daemons for clean respawn...\n", 30s))
      << run->output();
  const auto restarted = Clock::now();
  for (const auto& a : overseer::AGENTS) {
    const std::string name(a.program);
    EXPECT_TRUE(fenlatch_test::wait_until(
        [&] {
          const auto now = pids_of(name);
          return now.size() == 1 && !first[name].count(*now.begin());
        },
        60s))
        << name << "\n"
        << run->output();
  }
  // An agent that has not reached the bus when the server goes is only
  // found by the frozen rule half a minute later: every new process is heard
  // (and has set up on the bus) before the server is killed.
  expect_every_agent_beats(restarted, *run, true);
  expect_agents_settled(*run, 2);
  EXPECT_EQ(::kill(frozen, 0), -1) << "the stopped agent is still there";
  for (const auto& p : fenlatch_test::process_table()) EXPECT_NE(p.state, 'T') << p.pid << " " << p.name;

  // The bus server killed: started again, and every agent reconnects by
  // itself (none is started again) and takes work again.
  std::map<std::string, std::set<pid_t>> second;
  for (const auto& a : overseer::AGENTS) second[std::string(a.program)] = pids_of(a.program);
  const fs::path server = proc::find_in_path("nats-server").value();
  const auto old_server = fenlatch_test::pids_of(server);
  ASSERT_EQ(old_server.size(), 1u);
  ASSERT_EQ(::kill(*old_server.begin(), SIGKILL), 0);
  ASSERT_TRUE(run->wait_for_text(
      "[Watchdog Alert] NATS server exited with status: ExitStatus(unix_wait_status(9)). Respawning...\n", 30s))
      << run->output();
  const auto server_back = Clock::now();
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    const auto now = fenlatch_test::pids_of(server);
    return now.size() == 1 && now != old_server;
  })) << run->output();
  expect_every_agent_beats(server_back, *run);
  for (const auto& a : overseer::AGENTS) {
    EXPECT_EQ(pids_of(a.program), second[std::string(a.program)]) << a.program << "\n" << run->output();
  }
  EXPECT_EQ(missing_queues(), std::vector<std::string>{});
  const auto writes = writes_named("after.server.restart", 10);
  ASSERT_EQ(send_writes(writes), "");
  expect_all_written(writes, *run);

  stop_whole_suite(*run);
}

// A bus server that hangs under a running backup: the watchdog replaces it,
// and nothing else changes. Every agent keeps its process (the monitor does
// not take the silence for dead agents, the watchdog does not either), no
// restart request is made or obeyed, and the backup completes with its
// snapshot. The engine is restic itself, except that a backup reports some
// progress and then waits for the test's word, so that it is surely running
// through the whole outage.
TEST_F(WholeSuite, AHungBusServerUnderARunningBackupCostsNoAgentAndNoJob) {
  const fs::path engine = work_ / "engine";
  fs::create_directories(engine);
  const fs::path restic = engine / "restic";
  const fs::path running = engine / "backup-running";
  const fs::path go_on = engine / "go-on";
  fenlatch_test::write_file(
      restic, "#!/bin/sh\ncase \" $* \" in *\" backup \"*)\n"
              "  printf '%s\\n' '{\"message_type\":\"status\",\"percent_done\":0.48,\"total_files\":8,"
              "\"files_done\":4,\"total_bytes\":8000,\"bytes_done\":3840}'\n"
              "  : > '" + running.string() + "'\n"
              "  n=0; while [ ! -e '" + go_on.string() + "' ] && [ $n -lt 6000 ]; do sleep 0.1; n=$((n+1)); done;;\n"
              "esac\nexec " + proc::find_in_path("restic").value().string() + " \"$@\"\n");
  ::chmod(restic.c_str(), 0755);
  auto* run = start_whole_suite(restic);
  // Restart requests, wherever they come from, are seen here too.
  fenlatch_test::BusRecorder system(overseer::BUS_URL, TOKEN, "system.>");
  ASSERT_TRUE(system.wait_connected()) << run->output();

  const fs::path source = work_ / "source";
  fenlatch_test::make_sample_tree(source);
  const std::string vault = (work_ / "vault").string();
  const json started = control("start_backup", {{"job_id", "job-hang"},
                                                {"paths", {source.string()}},
                                                {"raw_vault_target_path", vault},
                                                {"secure_vault_password", "hang vault pw"}});
  ASSERT_EQ(started, json::parse(R"({"success":true,"message":"Backup ingestion initialized successfully"})"))
      << run->output();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return fs::exists(running); }, 120s)) << run->output();
  // The monitor has heard every agent since the backup began: it would
  // report any of them once silent.
  expect_every_agent_beats(Clock::now(), *run);

  std::map<std::string, std::set<pid_t>> before;
  for (const auto& a : overseer::AGENTS) before[std::string(a.program)] = pids_of(a.program);
  const fs::path server = proc::find_in_path("nats-server").value();
  const auto old_server = fenlatch_test::pids_of(server);
  ASSERT_EQ(old_server.size(), 1u);
  const std::size_t out_before = run->output().size();
  const auto stopped_at = Clock::now();
  ASSERT_EQ(::kill(*old_server.begin(), SIGSTOP), 0);
  ASSERT_TRUE(run->wait_for_text(
      "[Watchdog Alert] NATS server did not answer 3 checks in a row (hung). Killing & respawning...\n", 90s))
      << run->output();
  ASSERT_TRUE(run->wait_for_text("[Watchdog] Spawning NATS JetStream server...\n", 30s)) << run->output();
  const auto replaced_at = Clock::now();
  std::set<pid_t> new_server;
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    new_server = fenlatch_test::pids_of(server);
    return new_server.size() == 1 && new_server != old_server;
  })) << run->output();
  EXPECT_EQ(::kill(*old_server.begin(), 0), -1) << "the hung server is gone, not left stopped";

  // Past both deadlines counted from the return: the monitor's (15 s, seen
  // over its 5 s checks) and the watchdog's (30 s). Ten of the monitor's own
  // heartbeats on the new server are some 45 s of its own time; meanwhile
  // every agent is heard again.
  expect_every_agent_beats(replaced_at, *run);
  const auto monitor_beats_since_return = [&] {
    const auto all = beats_->messages();
    return std::count_if(all.begin(), all.end(), [&](const RecordedMessage& m) {
      return m.subject == "heartbeat.monitor_updater" && m.at > replaced_at;
    });
  };
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return monitor_beats_since_return() >= 10; }, 180s, 50ms))
      << run->output();

  // The backup goes on to its end and leaves its snapshot.
  fenlatch_test::write_file(go_on, "");
  ASSERT_TRUE(fenlatch_test::wait_until([] { return control("get_status")["status"] == "Active (Idle)"; }, 180s,
                                        200ms))
      << run->output();
  fenlatch_test::ResticRepo repo(vault, "hang vault pw", work_ / "cache");
  const auto ids = repo.snapshot_ids();
  ASSERT_EQ(ids.size(), 1u) << run->output();
  repo.restore(ids.front(), work_ / "restored");
  EXPECT_EQ(fenlatch_test::compare_trees(source, work_ / "restored" / source.relative_path()), "");

  const std::string out = run->output().substr(out_before);
  for (const auto& a : overseer::AGENTS) {
    EXPECT_EQ(pids_of(a.program), before[std::string(a.program)]) << a.program << "\n" << out;
  }
  for (const char* line : {"heartbeat missed", "non-responsive", "system.restart_engines", "Instant restart signal",
                           "is frozen", "[Watchdog Alert] Daemon process", "Micro-daemons terminated"}) {
    EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
  }
  std::vector<std::string> requests;
  for (const auto& m : system.messages()) {
    if (m.subject == "system.restart_engines" || m.subject == "system.health_alert" ||
        m.subject == "system.shutdown_request") {
      requests.push_back(m.subject + " " + m.data);
    }
  }
  EXPECT_EQ(requests, std::vector<std::string>{});
  std::printf("bus server %d replaced by %d %.2f s after SIGSTOP; agents (before = after):",
              static_cast<int>(*old_server.begin()), static_cast<int>(*new_server.begin()),
              std::chrono::duration<double>(replaced_at - stopped_at).count());
  for (const auto& a : overseer::AGENTS) {
    const auto& p = before[std::string(a.program)];
    std::printf(" %s %d", std::string(a.program).c_str(), p.empty() ? 0 : static_cast<int>(*p.begin()));
  }
  std::printf("; backup snapshot %s\n", ids.front().c_str());

  stop_whole_suite(*run);
}

}  // namespace
