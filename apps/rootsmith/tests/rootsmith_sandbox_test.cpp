// The real rootsmith program against a real nats-server, the real databases
// at their fixed paths and (where named) the real database writer, driven
// the way the desktop app and the telemetry agent drive it and observed from
// outside: bus, databases, output, exit.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/control.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/consumer_churn.hpp"
#include "fenlatch_test/consumer_made_anew.hpp"
#include "fenlatch_test/database_refusal.hpp"
#include "fenlatch_test/fake_program.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/planted_file.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "service.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace proc = fenlatch_core::process;
namespace fs = std::filesystem;
using fenlatch_test::FakeProgramScript;
using fenlatch_test::FakeProgramSpec;
using namespace std::chrono_literals;

namespace {

constexpr const char* READY_LINE = "rootsmith starting (Elevated System & SMARTctl Diagnostics Service)...";
constexpr const char* REPORTS = "telemetry.smartctl_diagnostics";
// The system's tools without any smartctl.
constexpr const char* PATH_WITHOUT_SMARTCTL = "/usr/bin:/bin";

std::optional<std::string> stored(db::DbKind kind, const std::string& key) {
  auto c = db::get_db_connection_for(kind);
  if (!c) return std::nullopt;
  auto v = db::get_config_val(*c, key);
  return v ? *v : std::nullopt;
}

void store(db::DbKind kind, const std::string& key, const std::string& value) {
  auto c = db::get_db_connection_for(kind);
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_TRUE(db::set_config_val(*c, key, value).ok());
}

// Two devices with reports and one whose report is blank.
FakeProgramScript two_disks() {
  FakeProgramScript script;
  script.by_arguments = {
      {"--scan", FakeProgramSpec{"/dev/disk0 -d nvme # /dev/disk0, NVMe device\n/dev/disk1 # blank\n/dev/disk2\n"}},
      {"-a /dev/disk0 -d nvme", FakeProgramSpec{"Model Number: FAKE NVME\nTemperature: 41 Celsius\n"}},
      {"-a /dev/disk1", FakeProgramSpec{"\n \n"}},
      {"-a /dev/disk2", FakeProgramSpec{"Device Model: FAKE ATA\n"}},
  };
  return script;
}

const std::string TWO_DISKS_REPORT =
    R"([{"device":"/dev/disk0","raw_smart":"Model Number: FAKE NVME\nTemperature: 41 Celsius\n"},)"
    R"({"device":"/dev/disk2","raw_smart":"Device Model: FAKE ATA\n"}])";

class Rootsmith : public ::testing::Test {
 protected:
  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    auto st = nats_.start();
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << nats_.log();
    peer_.emplace(nats_, std::vector<std::string>{REPORTS, "heartbeat.elevated_helper"});
  }

  // rootsmith as the watchdog starts it (token in the environment), with
  // `env` on top; ready once its consumer stands.
  std::unique_ptr<fenlatch_test::ProgramRun> start(std::map<std::string, std::string> env = {},
                                                   std::optional<fs::path> working_dir = std::nullopt) {
    proc::SpawnOptions o;
    o.argv = {fenlatch_test::program_path("rootsmith").string()};
    o.env_overrides = {{"NATS_URL", nats_.url()},
                       {"NATS_AUTH_TOKEN", nats_.token()},
                       {"FENLATCH_SECRET_TOKEN", nats_.token()},
                       {"NO_COLOR", "1"},
                       {"PATH", PATH_WITHOUT_SMARTCTL}};
    o.env_remove = {"SMARTCTL_BIN"};
    for (auto& [k, v] : env) o.env_overrides[k] = v;
    o.working_dir = working_dir;
    auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
    EXPECT_TRUE(run->ok()) << run->error();
    EXPECT_TRUE(run->wait_for_text(READY_LINE)) << run->output();
    return run;
  }

  // Installs the scripted smartctl and names it for the program.
  std::map<std::string, std::string> fake_smartctl(const FakeProgramScript& script) {
    const auto program = fenlatch_test::write_fake_program(smartctl_dir_.path(), "smartctl", script);
    return {{"SMARTCTL_BIN", program.string()}};
  }
  std::vector<std::string> smartctl_calls() const { return fenlatch_test::fake_program_calls(smartctl_dir_.path()); }

  void publish_trigger(const std::string& subject = "trigger.smartctl") {
    const auto ack = peer_->publish_to_stream(subject, "{}");
    ASSERT_TRUE(ack.ok()) << ack.error().message;
  }

  std::optional<bus::ConsumerInfo> trigger_consumer() {
    auto info = peer_->consumer_info(rootsmith::TRIGGER_STREAM_NAME, rootsmith::TRIGGER_CONSUMER_NAME);
    if (!info) return std::nullopt;
    return *info;
  }

  std::optional<bus::StreamInfo> trigger_stream(bus::StreamConfig config = rootsmith::trigger_stream_config()) {
    auto info = peer_->ensure_stream(config);
    if (!info) return std::nullopt;
    return *info;
  }

  // Every trigger delivered has been acknowledged.
  bool wait_triggers_settled() {
    return peer_->wait_consumer_settled(rootsmith::TRIGGER_STREAM_NAME, rootsmith::TRIGGER_CONSUMER_NAME, 20s);
  }

  fenlatch_test::NatsServer nats_;
  std::optional<fenlatch_test::BusPeer> peer_;
  fenlatch_test::TempDir smartctl_dir_;
};

}  // namespace

TEST_F(Rootsmith, ATriggerRunsDiagnosticsTwiceAndIsAcknowledgedAfterTheStreamRun) {
  auto prog = start(fake_smartctl(two_disks()));
  EXPECT_TRUE(prog->wait_for_text("=== fenLatch Local Agent Elevated Helper Service Started (Phase 2) ==="));
  EXPECT_TRUE(prog->wait_for_text("[NATS Bus] Micro-daemon 'Elevated Helper Service' successfully connected to NATS at " +
                                  nats_.url()));

  ASSERT_TRUE(peer_->wait_for_count("heartbeat.elevated_helper", 1));
  EXPECT_EQ(peer_->received("heartbeat.elevated_helper").front(), R"({"status":"alive","uptime_seconds":0})");

  publish_trigger();

  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 2)) << prog->output();
  EXPECT_EQ(peer_->received(REPORTS), (std::vector<std::string>{TWO_DISKS_REPORT, TWO_DISKS_REPORT}));
  // No database writer runs here: the report is written directly.
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return stored(db::DbKind::Telemetry, "latest_smartctl_diagnostics") == TWO_DISKS_REPORT; }));
  ASSERT_TRUE(wait_triggers_settled()) << prog->output();
  // Work-queue retention: the acknowledged trigger is gone from the stream.
  const auto stream = trigger_stream();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->retention, bus::Retention::WorkQueue);
  EXPECT_EQ(stream->messages, 0u);
  const auto calls = smartctl_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "--scan"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "-a /dev/disk0 -d nvme"), 2);
  EXPECT_EQ(fenlatch_test::occurrences(prog->output(),
                                       "INFO rootsmith: [Elevated Helper] Received trigger.smartctl request. Executing "
                                       "physical disk diagnostic..."),
            2u);
  EXPECT_EQ(fenlatch_test::occurrences(prog->output(), "INFO rootsmith::metrics::ssd: [SMARTctl Diagnostics] Executing "
                                                       "physical disk SMARTctl metrics scan..."),
            2u);
}

// A pipe at the Backup database's "-wal" (anyone who may write in the
// databases' folder can make one) holds neither the program nor its stop:
// the trigger, whose record cannot be taken, waits unrun and the program
// says why, with what stands there; a SIGTERM ends it cleanly and leaves the
// pipe. Once the pipe is gone, the next start runs the trigger once.
TEST_F(Rootsmith, APipeAtTheBackupDatabasesLogHoldsNoCommandNorTheStop) {
  const fs::path file = db::get_db_path_for(db::DbKind::Backup);
  const fs::path at = file.string() + "-wal";
  store(db::DbKind::Backup, "made", "before");
  fs::remove(at);
  fs::remove(file.string() + "-shm");
  ASSERT_NO_FATAL_FAILURE(fenlatch_test::plant(fenlatch_test::Planted::Pipe, at, fs::path()));
  const auto smartctl = fake_smartctl(two_disks());
  auto prog = start(smartctl);
  publish_trigger();
  // The diagnostic waits, unrun, while its record cannot be taken: the
  // program says why and goes on.
  const bool held = prog->wait_for_text("Failed to record message 1 of stream " +
                                        std::string(rootsmith::TRIGGER_STREAM_NAME) + " as taken: ");
  if (!held) fenlatch_test::release_pipe_waiters(at);
  ASSERT_TRUE(held) << prog->output();
  EXPECT_TRUE(prog->wait_for_text("[Tidemark DB] Refusing " + file.string() + ": " + at.string() +
                                  " is a named pipe, not a plain file"))
      << prog->output();
  // The plain "trigger.smartctl" listener, which keeps no record, is not
  // held: its report comes meanwhile.
  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 1)) << prog->output();
  prog->signal(SIGTERM);
  auto exit = prog->wait_exit();
  ASSERT_TRUE(exit.has_value()) << prog->output();
  EXPECT_TRUE(exit->success()) << exit->describe();
  fenlatch_test::expect_still_planted(fenlatch_test::Planted::Pipe, at);

  // Once the pipe is gone the held diagnostic runs, once.
  fs::remove(at);
  auto again = start(smartctl);
  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 2)) << again->output();
  ASSERT_TRUE(wait_triggers_settled()) << again->output();
  EXPECT_EQ(peer_->received(REPORTS).size(), 2u);
  again->signal(SIGTERM);
  auto second = again->wait_exit();
  ASSERT_TRUE(second.has_value()) << again->output();
  EXPECT_TRUE(second->success()) << second->describe();
}

// Whatever the search turns down is never run: each case plants a scripted
// smartctl where the search must not take it, and no other smartctl exists.
TEST_F(Rootsmith, RefusedOrMissingSmartctlGivesAnEmptyReportPublishedAndStored) {
  struct Case {
    const char* name;
    // Plants the program under `dir`; gives the environment and the working folder.
    std::function<std::pair<std::map<std::string, std::string>, std::optional<fs::path>>(const fs::path& dir)> plant;
    const char* refusal;  // "" when nothing is refused
  } cases[] = {
      {"no smartctl anywhere", [](const fs::path&) { return std::pair{std::map<std::string, std::string>{}, std::optional<fs::path>{}}; }, ""},
      {"a smartctl in the working folder's bundled folder",
       [](const fs::path& dir) {
         fenlatch_test::write_fake_program(dir / "resources/engines/smartctl/macos", "smartctl", two_disks());
         return std::pair{std::map<std::string, std::string>{}, std::optional<fs::path>(dir)};
       },
       ""},
      {"a group-writable smartctl named by SMARTCTL_BIN",
       [](const fs::path& dir) {
         const auto p = fenlatch_test::write_fake_program(dir, "smartctl", two_disks());
         ::chmod(p.c_str(), 0775);
         return std::pair{std::map<std::string, std::string>{{"SMARTCTL_BIN", p.string()}}, std::optional<fs::path>{}};
       },
       "writable by its group or by other users"},
  };
  std::size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::TempDir dir;
    store(db::DbKind::Telemetry, "latest_smartctl_diagnostics", "stale");
    auto [env, cwd] = c.plant(dir.path());
    auto prog = start(env, cwd);

    publish_trigger();

    reports += 2;
    ASSERT_TRUE(peer_->wait_for_count(REPORTS, reports)) << prog->output();
    EXPECT_EQ(peer_->received(REPORTS).back(), "[]");
    EXPECT_TRUE(fenlatch_test::wait_until(
        [&] { return stored(db::DbKind::Telemetry, "latest_smartctl_diagnostics") == "[]"; }));
    ASSERT_TRUE(wait_triggers_settled());
    EXPECT_EQ(fenlatch_test::fake_program_calls(dir.path()).size(), 0u);
    EXPECT_EQ(fenlatch_test::fake_program_calls(dir.path() / "resources/engines/smartctl/macos").size(), 0u);
    EXPECT_EQ(fenlatch_test::occurrences(
                  prog->output(), "WARN rootsmith::metrics::ssd: [SMARTctl Diagnostics] smartctl binary not found on host system."),
              2u)
        << prog->output();
    if (c.refusal[0] != '\0') {
      EXPECT_TRUE(prog->wait_for_text(c.refusal)) << prog->output();
    }
    prog->signal(SIGTERM);
    auto exit = prog->wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->success()) << exit->describe();
  }
}

// Real smartctl 7.3 where the machine has it: the report lists exactly the
// devices its own scan lists here (none, on a machine without SMART disks).
TEST_F(Rootsmith, RealSmartctlReportsTheDevicesItsScanLists) {
  const auto real = proc::find_in_path("smartctl").has_value() ? proc::find_in_path("smartctl")
                                                               : std::optional<fs::path>("/usr/sbin/smartctl");
  if (!fs::exists(*real)) GTEST_SKIP() << "no smartctl on this machine";
  proc::SpawnOptions scan;
  scan.argv = {real->string(), "--scan"};
  auto scanned = proc::run_capture(scan, 60s);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message;
  std::vector<std::string> devices;
  for (auto line : fenlatch_core::utils::split_lines(scanned->out)) {
    auto word = line.substr(0, line.find(' '));
    if (!fenlatch_core::utils::trim(word).empty()) devices.emplace_back(word);
  }

  auto prog = start({{"PATH", real->parent_path().string() + ":" + PATH_WITHOUT_SMARTCTL}});
  publish_trigger();

  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 2, 120s)) << prog->output();
  EXPECT_TRUE(prog->wait_for_text("[SMARTctl Diagnostics] Executing smartctl binary at: \"" + real->string() + "\""));
  const auto report = nlohmann::json::parse(peer_->received(REPORTS).front());
  ASSERT_TRUE(report.is_array());
  std::vector<std::string> reported;
  for (const auto& element : report) {
    reported.push_back(element.at("device").get<std::string>());
    EXPECT_FALSE(fenlatch_core::utils::trim(element.at("raw_smart").get<std::string>()).empty());
  }
  // A device whose report is empty is left out; none is added.
  for (const auto& d : reported) EXPECT_NE(std::find(devices.begin(), devices.end(), d), devices.end()) << d;
  EXPECT_LE(reported.size(), devices.size());
}

TEST_F(Rootsmith, AShutdownMidRunLeavesTheTriggerForTheNextStart) {
  FakeProgramScript hanging = two_disks();
  hanging.by_arguments[1].second.shell = "sleep 30";
  auto prog = start(fake_smartctl(hanging));
  publish_trigger();
  // Both runs (stream and plain subscription) are stuck on the first disk.
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    const auto calls = smartctl_calls();
    return std::count(calls.begin(), calls.end(), "-a /dev/disk0 -d nvme") == 2;
  })) << prog->output();

  peer_->publish("system.shutdown_request", "");
  auto exit = prog->wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->success()) << exit->describe();
  EXPECT_TRUE(prog->wait_for_text("[Shutdown Handler] Received NATS system shutdown request. Exiting Elevated Helper Service cleanly..."));
  EXPECT_TRUE(peer_->received(REPORTS).empty());
  auto info = trigger_consumer();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ack_pending, 1);
  EXPECT_EQ(trigger_stream()->messages, 1u);

  // The next start takes the stored trigger at once, through the stream only.
  auto again = start(fake_smartctl(two_disks()));
  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 1)) << again->output();
  EXPECT_EQ(peer_->received(REPORTS).front(), TWO_DISKS_REPORT);
  ASSERT_TRUE(wait_triggers_settled()) << again->output();
  EXPECT_EQ(trigger_stream()->messages, 0u);
  EXPECT_TRUE(again->wait_for_text("holds 1 unacknowledged triggers from an earlier run"));
}

// A trigger whose diagnostic kills the program (here smartctl kills its
// parent) comes back at every start with a fresh delivery count, from the
// consumer made anew there: after MAX_TRIGGER_DELIVERIES diagnostics that
// began and never ended it is given up, and the program lives on.
TEST_F(Rootsmith, ATriggerThatKillsTheProgramAtEveryStartIsGivenUpAfterItsDeliveries) {
  ASSERT_TRUE(trigger_stream().has_value());
  publish_trigger();
  FakeProgramScript deadly = two_disks();
  deadly.by_arguments[1].second.shell = "kill -KILL $PPID; sleep 30";
  const auto smartctl = fake_smartctl(deadly);
  for (std::int64_t run = 1; run <= rootsmith::MAX_TRIGGER_DELIVERIES; ++run) {
    auto prog = start(smartctl);
    auto exit = prog->wait_exit(60s);
    ASSERT_TRUE(exit.has_value()) << "run " << run << " outlived its diagnostic\n" << prog->output();
    EXPECT_EQ(exit->signal, SIGKILL) << exit->describe();
  }
  auto last = start(smartctl);
  ASSERT_TRUE(last->wait_for_text("Gave up message 1 of stream " + std::string(rootsmith::TRIGGER_STREAM_NAME) +
                                  ": its handling began " + std::to_string(rootsmith::MAX_TRIGGER_DELIVERIES) +
                                  " times and never ended.",
                                  60s))
      << last->output();
  ASSERT_TRUE(wait_triggers_settled()) << last->output();
  EXPECT_EQ(trigger_stream()->messages, 0u);
  const auto calls = smartctl_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "-a /dev/disk0 -d nvme"), rootsmith::MAX_TRIGGER_DELIVERIES);
  EXPECT_TRUE(peer_->received(REPORTS).empty());
}

TEST_F(Rootsmith, AnExistingStreamIsUsedUnchangedAndOtherSubjectsAreAcknowledgedUnrun) {
  bus::StreamConfig older(rootsmith::TRIGGER_STREAM_NAME, {"trigger.smartctl", "trigger.other"});
  older.retention = bus::Retention::Limits;
  ASSERT_TRUE(trigger_stream(older).has_value());
  auto prog = start(fake_smartctl(two_disks()));

  publish_trigger("trigger.other");
  ASSERT_TRUE(prog->wait_for_text("INFO rootsmith: Unknown trigger subject: trigger.other")) << prog->output();
  ASSERT_TRUE(wait_triggers_settled());
  EXPECT_TRUE(smartctl_calls().empty());

  publish_trigger();
  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 2)) << prog->output();
  ASSERT_TRUE(wait_triggers_settled());
  const auto stream = trigger_stream();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->retention, bus::Retention::Limits);
  EXPECT_EQ(stream->subjects, (std::vector<std::string>{"trigger.smartctl", "trigger.other"}));
  EXPECT_EQ(stream->messages, 2u);
}

TEST_F(Rootsmith, TriggersStoredWhileDownAreHandledOneAfterTheOther) {
  ASSERT_TRUE(trigger_stream().has_value());
  publish_trigger();
  publish_trigger();
  auto prog = start(fake_smartctl(two_disks()));

  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 2)) << prog->output();
  ASSERT_TRUE(wait_triggers_settled()) << prog->output();
  EXPECT_EQ(peer_->received(REPORTS), (std::vector<std::string>{TWO_DISKS_REPORT, TWO_DISKS_REPORT}));
  // The second run starts only once the first has ended.
  const std::vector<std::string> one_run = {"--scan", "-a /dev/disk0 -d nvme", "-a /dev/disk1", "-a /dev/disk2"};
  std::vector<std::string> two_runs = one_run;
  two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(smartctl_calls(), two_runs);
  EXPECT_EQ(trigger_stream()->messages, 0u);
}

// A trigger the bus server had handed out when it went away (taken by a pull
// request standing ahead of the program's own, one that never answers) runs
// its diagnostics within 5 s of the server's return, not at the end of the
// acknowledgement wait (30 s), however the server went: killed, or stopped
// in order. A server that comes back without its store has lost the trigger
// with everything else; what the program promises there is that its stream
// and consumer are back within seconds: a trigger stored 5 s after the
// server's return runs within 5 s of being stored. The plain subscription
// runs each trigger once more as it is published (the first one before the
// server goes); the stored trigger runs once and leaves the stream.
class RootsmithAfterServerLoss : public Rootsmith,
                                 public ::testing::WithParamInterface<fenlatch_test::ServerLoss> {};

TEST_P(RootsmithAfterServerLoss, ATriggerRunsDiagnosticsWithinFiveSecondsOfTheServersReturn) {
  const fenlatch_test::ServerLoss loss = GetParam();
  constexpr const char* RUN_LINE =
      "[Elevated Helper] Received trigger.smartctl request. Executing physical disk diagnostic...";
  ASSERT_TRUE(trigger_stream().has_value());
  ASSERT_TRUE(
      peer_->ensure_consumer(rootsmith::TRIGGER_STREAM_NAME, rootsmith::trigger_consumer_config()).ok());
  auto waiting = [&](std::int64_t n) {
    const auto info = trigger_consumer();
    return info.has_value() && info->num_waiting >= n;
  };
  fenlatch_test::RequestAhead ahead(nats_, rootsmith::TRIGGER_STREAM_NAME, rootsmith::TRIGGER_CONSUMER_NAME);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(1); }, 10s, 10ms));
  auto prog = start(fake_smartctl(two_disks()));
  // The program's own request stands behind the first.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(2); }, 20s, 10ms)) << prog->output();

  const std::string trigger = R"({"marker":"handed-out"})";
  const auto published = peer_->publish_to_stream(rootsmith::SMARTCTL_TRIGGER_SUBJECT, trigger);
  ASSERT_TRUE(published.ok()) << published.error().message;
  ASSERT_EQ(ahead.taken(), trigger) << "the request ahead of the program's did not take the trigger";
  // Written to the store, as a server killed now has it.
  ASSERT_TRUE(ahead.stored("handed-out"));
  // The plain subscription's run of it, over before the server goes.
  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 1)) << prog->output();
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    return stored(db::DbKind::Telemetry, "latest_smartctl_diagnostics") == TWO_DISKS_REPORT;
  })) << prog->output();
  const auto runs = [&] { return fenlatch_test::occurrences(prog->output(), RUN_LINE); };
  ASSERT_EQ(runs(), 1u) << "the program's own pull had the trigger too\n" << prog->output();

  ahead.close();
  peer_.reset();
  ASSERT_TRUE(nats_.replace(loss).ok()) << nats_.log();
  auto restarted = std::chrono::steady_clock::now();
  peer_.emplace(nats_);
  std::size_t expected = 2;
  if (loss == fenlatch_test::ServerLoss::StoreLost) {
    // The stored trigger went with the store. Another one, stored once the
    // program has had 5 s: the stream must stand by then. The plain
    // subscription runs it too.
    std::this_thread::sleep_until(restarted + 5s);
    const auto again =
        peer_->publish_to_stream(rootsmith::SMARTCTL_TRIGGER_SUBJECT, R"({"marker":"after-loss"})");
    ASSERT_TRUE(again.ok()) << again.error().message << "\n" << prog->output();
    restarted = std::chrono::steady_clock::now();
    expected = 3;
  }
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return runs() >= expected; }, 5s, 10ms)) << prog->output();
  RecordProperty("diagnostics_after_restart_ms",
                 static_cast<int>(fenlatch_test::ms_since(restarted).count()));
  // Each run goes through once: one scan each, and the stored trigger is
  // acknowledged (and so gone from the work-queue stream) after its run.
  ASSERT_TRUE(wait_triggers_settled()) << prog->output();
  auto scans = [&] {
    const auto calls = smartctl_calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "-a /dev/disk2"));
  };
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return scans() >= expected; }, 20s)) << prog->output();
  EXPECT_EQ(runs(), expected) << prog->output();
  const auto calls = smartctl_calls();
  EXPECT_EQ(static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "--scan")), expected);
  EXPECT_EQ(scans(), expected);
  const auto stream = trigger_stream();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->messages, 0u);
}

INSTANTIATE_TEST_SUITE_P(, RootsmithAfterServerLoss,
                         ::testing::Values(fenlatch_test::ServerLoss::Killed,
                                           fenlatch_test::ServerLoss::StoppedInOrder,
                                           fenlatch_test::ServerLoss::StoreLost),
                         [](const ::testing::TestParamInfo<fenlatch_test::ServerLoss>& info) {
                           return fenlatch_test::loss_name(info.param);
                         });

// The program's trigger consumer deleted or replaced under it by another
// holder of the bus token, once and every half second for 20 s: back with
// the program's settings within 5 s of the last change, and every trigger
// stored before, during and after runs the diagnostics once from the
// stream (and once more from the plain subscription as it is published).
class RootsmithConsumerChurn : public Rootsmith, public ::testing::WithParamInterface<fenlatch_test::ConsumerChange> {};

TEST_P(RootsmithConsumerChurn, TheConsumerIsBackWithinFiveSecondsAndEveryTriggerRunsOnce) {
  auto prog = start(fake_smartctl(two_disks()));
  std::size_t published = 0;
  fenlatch_test::ChurnedProgram program;
  program.stream = rootsmith::TRIGGER_STREAM_NAME;
  program.durable = rootsmith::TRIGGER_CONSUMER_NAME;
  // The stream takes one subject: a filter naming it is still not the
  // program's (which takes every subject).
  program.other_filter = rootsmith::SMARTCTL_TRIGGER_SUBJECT;
  program.pid = prog->pid();
  program.send = [&](const std::string& marker) -> std::string {
    const auto ack = peer_->publish_to_stream(rootsmith::SMARTCTL_TRIGGER_SUBJECT, R"({"marker":")" + marker + "\"}");
    if (!ack.ok()) return ack.error().message;
    ++published;
    return "";
  };
  // Runs of the diagnostics (each ends with the last device's report) past
  // the one per trigger that the plain subscription makes.
  program.handled = [&] {
    const auto calls = smartctl_calls();
    const auto runs = static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "-a /dev/disk2"));
    return std::vector<std::string>(runs > published ? runs - published : 0);
  };
  program.output = [&] { return prog->output(); };
  fenlatch_test::run_consumer_churn(nats_, program, GetParam());
}

INSTANTIATE_TEST_SUITE_P(, RootsmithConsumerChurn,
                         ::testing::ValuesIn(fenlatch_test::every_consumer_change()),
                         fenlatch_test::change_row_name);

// The Backup database refuses writes (the desktop app holding its write
// lock or an exclusive transaction, the file read-only, the disk full) from
// before a diagnostic trigger comes until past the bus server's
// acknowledgement wait: the program says so, and the stored trigger waits
// unrun and unsettled while its record cannot be taken (the plain
// subscription, which keeps no record, runs its own copy meanwhile). Once
// the database takes writes again the stored trigger runs once; a consumer
// made anew then, which hands out everything the stream keeps, runs nothing
// again.
class RootsmithUnderARefusingDatabase : public Rootsmith,
                                        public ::testing::WithParamInterface<fenlatch_test::DatabaseRefusal> {};

TEST_P(RootsmithUnderARefusingDatabase, ADiagnosticRunsOnceAfterTheDatabaseTakesWritesAndNeverAgain) {
  const fenlatch_test::DatabaseRefusal refusal = GetParam();
  // A stream made beforehand that keeps acknowledged triggers: a consumer
  // made anew hands out every one again.
  bus::StreamConfig keeping = rootsmith::trigger_stream_config();
  keeping.retention = bus::Retention::Limits;
  ASSERT_TRUE(trigger_stream(keeping).has_value());
  fenlatch_test::RefusedDatabase database(refusal);
  auto prog = start(fake_smartctl(two_disks()));
  // What each run of the diagnostic does: one look at the last disk.
  auto runs = [&] {
    const auto calls = smartctl_calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "-a /dev/disk2"));
  };

  ASSERT_TRUE(database.apply());
  publish_trigger();
  const auto came = std::chrono::steady_clock::now();
  ASSERT_TRUE(fenlatch_test::says_refused(
      [&] { return prog->output(); },
      "Failed to record message 1 of stream " + std::string(rootsmith::TRIGGER_STREAM_NAME) + " as taken: ", refusal,
      60s))
      << prog->output();
  // The plain subscription's run.
  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 1)) << prog->output();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return runs() == 1; }, 20s)) << prog->output();
  EXPECT_TRUE(database.hold_unrun(came, fenlatch_test::REFUSAL_HOLD, [&] { return runs() > 1; }, prog->pid()))
      << prog->output();
  const auto held = trigger_consumer();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->ack_pending, 1) << "the trigger was settled unrecorded";
  EXPECT_FALSE(prog->wait_exit(0ms).has_value()) << "the program ended\n" << prog->output();
  database.release();

  ASSERT_TRUE(peer_->wait_for_count(REPORTS, 2, 60s)) << prog->output();
  ASSERT_TRUE(wait_triggers_settled()) << prog->output();
  EXPECT_TRUE(prog->wait_for_text("Recorded message 1 of stream " + std::string(rootsmith::TRIGGER_STREAM_NAME) +
                                      " as taken: the Backup database takes records again.",
                                  10s))
      << prog->output();
  ASSERT_TRUE(fenlatch_test::delete_consumer_and_wait_handed_out_again(
      *peer_, rootsmith::TRIGGER_STREAM_NAME, rootsmith::TRIGGER_CONSUMER_NAME, 1, 120s))
      << prog->output();
  EXPECT_TRUE(prog->wait_for_text(
      "Message 1 of stream " + std::string(rootsmith::TRIGGER_STREAM_NAME) + " was handled already", 10s))
      << prog->output();
  EXPECT_EQ(runs(), 2u) << prog->output();
  EXPECT_EQ(peer_->received(REPORTS).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(, RootsmithUnderARefusingDatabase, ::testing::ValuesIn(fenlatch_test::EVERY_DATABASE_REFUSAL),
                         [](const ::testing::TestParamInfo<fenlatch_test::DatabaseRefusal>& info) {
                           return std::string(fenlatch_test::refusal_name(info.param));
                         });
