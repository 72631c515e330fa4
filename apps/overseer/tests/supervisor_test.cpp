// The supervision rules driven against fake children and a fake clock: which
// child is started, killed or left alone in a pass, and what the operator is
// told.

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <map>
#include <set>

#include "fenlatch_test/async.hpp"
#include "supervisor.hpp"

namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using overseer::AGENTS;
using overseer::Clock;
using overseer::EventKind;
using overseer::SlotState;

namespace {

struct FakeLife {
  std::string name;
  std::optional<proc::ExitStatus> exit;
  bool check_fails = false;
  bool killed = false;
};

class FakeLauncher;

class FakeChild final : public overseer::ChildProcess {
 public:
  FakeChild(FakeLauncher& launcher, std::shared_ptr<FakeLife> life, pid_t pid)
      : launcher_(launcher), life_(std::move(life)), pid_(pid) {}
  pid_t pid() const override { return pid_; }
  fenlatch_core::Result<std::optional<proc::ExitStatus>> try_wait() override {
    if (life_->check_fails) return fenlatch_core::Error("waitpid: No child processes (os error 10)", 10);
    return life_->exit;
  }
  void kill_and_reap() override;
  void kill() override { kill_and_reap(); }
  void end_group() override;

 private:
  FakeLauncher& launcher_;
  std::shared_ptr<FakeLife> life_;
  pid_t pid_;
};

class FakeLauncher final : public overseer::ChildLauncher {
 public:
  std::set<std::string> missing;
  std::set<std::string> unstartable;
  bool ports_free = true;
  // Every start and kill, in order: "start ledgerkeep", "kill nats-server".
  std::vector<std::string> log;
  std::map<std::string, std::vector<std::shared_ptr<FakeLife>>> lives;
  std::map<std::string, proc::SpawnOptions> last_options;

  static std::string name_of(const std::filesystem::path& p) { return p.filename().string(); }

  bool exists(const std::filesystem::path& path) override { return !missing.count(name_of(path)); }
  fenlatch_core::Result<std::unique_ptr<overseer::ChildProcess>> spawn(proc::SpawnOptions opts) override {
    const std::string name = name_of(opts.argv.at(0));
    last_options[name] = opts;
    if (unstartable.count(name)) return fenlatch_core::Error("Permission denied (os error 13)", 13);
    log.push_back("start " + name);
    auto life = std::make_shared<FakeLife>();
    life->name = name;
    lives[name].push_back(life);
    return std::unique_ptr<overseer::ChildProcess>(std::make_unique<FakeChild>(*this, life, next_pid_++));
  }
  bool port_free(std::uint16_t) override { return ports_free; }

  std::shared_ptr<FakeLife> current(const std::string& name) { return lives.at(name).back(); }
  std::size_t starts(const std::string& name) { return lives.count(name) ? lives[name].size() : 0; }
  std::vector<std::string> take_log() {
    std::vector<std::string> out;
    out.swap(log);
    return out;
  }

 private:
  pid_t next_pid_ = 100;
};

void FakeChild::kill_and_reap() {
  if (life_->exit) return;
  life_->killed = true;
  proc::ExitStatus st;
  st.signal = SIGKILL;
  life_->exit = st;
  launcher_.log.push_back("kill " + life_->name);
}

void FakeChild::end_group() { launcher_.log.push_back("end group " + life_->name); }

proc::ExitStatus exited_with(int code) {
  proc::ExitStatus st;
  st.exited = true;
  st.code = code;
  return st;
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    console_.out = [this](std::string_view l) { out_ += l; };
    console_.err = [this](std::string_view l) { err_ += l; };
    settings_.program_dir = "/opt/fenlatch/bin";
    settings_.token = "tok";
    settings_.bus_server_path = "/opt/fenlatch/resources/nats-server";
    settings_.bus_config_path = "/data/fenlatch_nats.conf";
    settings_.bus_server_tmp_dir = "/data/fenlatch_nats_tmp";
  }

  overseer::Supervisor& make() {
    sup_ = std::make_unique<overseer::Supervisor>(
        launcher_, console_, [this] { return now_; }, settings_, beats_);
    return *sup_;
  }
  // Starts the bus server and the agents at the current time.
  overseer::Supervisor& started() {
    auto& s = make();
    s.start_bus_server();
    s.start_agents();
    (void)s.take_events();
    launcher_.take_log();
    return s;
  }
  void pass() {
    overseer::Supervisor::Sleep sleep = [this](Clock::duration d) -> asio::awaitable<void> {
      slept_.push_back(d);
      now_ += d;
      co_return;
    };
    fenlatch_test::run_async(sup_->supervise_once(sleep));
  }
  std::string take_err() {
    std::string e;
    e.swap(err_);
    return e;
  }

  FakeLauncher launcher_;
  overseer::Console console_;
  std::string out_, err_;
  Clock::time_point now_ = Clock::time_point() + 1000h;
  overseer::SupervisorSettings settings_;
  std::shared_ptr<overseer::HeartbeatTable> beats_ = std::make_shared<overseer::HeartbeatTable>();
  std::unique_ptr<overseer::Supervisor> sup_;
  std::vector<Clock::duration> slept_;
};

TEST_F(SupervisorTest, AnAgentIsFrozenOnlyWhenItsLastHeartbeatIsOlderThanThirtySeconds) {
  struct Case {
    const char* name;
    const char* subject;  // heartbeat subject, nullptr for none
    Clock::duration age;  // of the heartbeat (or of the start without one) at the pass
    bool killed;
  };
  const Case cases[] = {
      {"exactly thirty seconds", "heartbeat.backup_service", 30s, false},
      {"a little older", "heartbeat.backup_service", 30s + 1ms, true},
      {"never heard, however long it runs", nullptr, 10min, false},
      {"heard under its program name", "heartbeat.snapwright", 31s, true},
      {"heard under its underscore service id", "heartbeat.fenlatch_local_agent_backup_service", 31s, true},
      {"heard under its hyphen service id", "heartbeat.fenlatch-local-agent-backup-service", 31s, true},
      {"every leading prefix dropped", "heartbeat.heartbeat.backup_service", 31s, true},
      {"another agent's key does not count", "heartbeat.telemetry_service", 31s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = FakeLauncher();
    beats_ = std::make_shared<overseer::HeartbeatTable>();
    auto& s = started();
    if (c.subject != nullptr) beats_->record_subject(c.subject, now_);
    now_ += c.age;
    pass();
    const auto life = launcher_.lives.at("snapwright").front();
    EXPECT_EQ(life->killed, c.killed);
    EXPECT_EQ(launcher_.starts("snapwright"), c.killed ? 2u : 1u);
    const std::string err = take_err();
    EXPECT_EQ(err.find("[Watchdog Alert] Daemon process 'snapwright' is frozen (heartbeat stalled >30s). "
                       "Killing & respawning...\n") != std::string::npos,
              c.killed)
        << err;
    EXPECT_EQ(s.agent_slot(4).state(), SlotState::Running);
    // The other agents were left alone.
    EXPECT_EQ(launcher_.starts("ledgerkeep"), 1u);
  }
}

TEST_F(SupervisorTest, ExitedMissingAndUnstartableAgentsAreDifferentEvents) {
  launcher_.missing = {"rootsmith"};
  launcher_.unstartable = {"patchwarden"};
  auto& s = make();
  s.start_bus_server();
  s.start_agents();
  EXPECT_NE(err_.find("[Watchdog Warning] Daemon binary not found at \"/opt/fenlatch/bin/rootsmith\"\n"),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("[Watchdog Error] Failed to spawn patchwarden: Permission denied (os error 13)\n"),
            std::string::npos)
      << err_;
  EXPECT_NE(out_.find("[Watchdog] Spawning daemon: \"/opt/fenlatch/bin/patchwarden\"\n"), std::string::npos);
  EXPECT_EQ(out_.find("[Watchdog] Spawning daemon: \"/opt/fenlatch/bin/rootsmith\"\n"), std::string::npos);
  EXPECT_EQ(s.agent_slot(1).state(), SlotState::Empty);
  EXPECT_EQ(s.agent_slot(2).state(), SlotState::Empty);
  (void)s.take_events();
  take_err();

  launcher_.current("ledgerkeep")->exit = exited_with(1);
  proc::ExitStatus killed;
  killed.signal = SIGKILL;
  launcher_.current("fleetwatch")->exit = killed;
  now_ += 5s;
  pass();
  const auto events = s.take_events();
  const std::vector<overseer::Event> want = {
      {EventKind::Exited, "ledgerkeep", exited_with(1), {}},
      {EventKind::Started, "ledgerkeep", std::nullopt, {}},
      {EventKind::NotFound, "rootsmith", std::nullopt, {}},
      {EventKind::SpawnFailed, "patchwarden", std::nullopt, {}},
      {EventKind::Exited, "fleetwatch", killed, {}},
      {EventKind::Started, "fleetwatch", std::nullopt, {}},
  };
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].kind, want[i].kind) << i;
    EXPECT_EQ(events[i].name, want[i].name) << i;
  }
  const std::string err = take_err();
  EXPECT_NE(err.find("[Watchdog Alert] Daemon process 'ledgerkeep' exited with status: "
                     "ExitStatus(unix_wait_status(256)). Respawning...\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Watchdog Alert] Daemon process 'fleetwatch' exited with status: "
                     "ExitStatus(unix_wait_status(9)). Respawning...\n"),
            std::string::npos)
      << err;
  // A missing program is reported again at every pass, and an unstartable one
  // is tried again.
  EXPECT_NE(err.find("Daemon binary not found at \"/opt/fenlatch/bin/rootsmith\""), std::string::npos);
  EXPECT_NE(err.find("Failed to spawn patchwarden"), std::string::npos);
  EXPECT_EQ(s.agent_slot(0).state(), SlotState::Running);
  EXPECT_EQ(s.agent_slot(3).state(), SlotState::Running);
}

TEST_F(SupervisorTest, AnAgentWhoseStateCannotBeReadIsStartedAgainWithoutASignal) {
  auto& s = started();
  auto old = launcher_.current("fleetwatch");
  old->check_fails = true;
  now_ += 5s;
  pass();
  EXPECT_FALSE(old->killed);
  EXPECT_EQ(launcher_.starts("fleetwatch"), 2u);
  EXPECT_EQ(s.agent_slot(3).state(), SlotState::Running);
  EXPECT_NE(err_.find("[Watchdog Error] Failed to check status of 'fleetwatch': waitpid: No child processes (os "
                      "error 10). Respawning...\n"),
            std::string::npos)
      << err_;
}

TEST_F(SupervisorTest, AFreshlyStartedAgentGetsThirtySecondsBeforeItsFirstHeartbeat) {
  started();
  beats_->record("monitor_updater", now_);
  // The agent stalls: killed once its heartbeat is over 30 s old.
  now_ += 31s;
  pass();
  ASSERT_EQ(launcher_.starts("patchwarden"), 2u);
  // The new process needs long to reach the bus; the stale entry must not
  // get it killed at every pass.
  for (int i = 0; i < 6; ++i) {
    now_ += 5s;
    pass();
  }
  EXPECT_EQ(launcher_.starts("patchwarden"), 2u) << err_;
  EXPECT_FALSE(launcher_.current("patchwarden")->killed);
  // Its first heartbeat renews the deadline as usual.
  beats_->record("monitor_updater", now_);
  now_ += 30s;
  pass();
  EXPECT_EQ(launcher_.starts("patchwarden"), 2u);
  // One that never comes back to the bus is judged again 30 s after its start.
  launcher_ = FakeLauncher();
  beats_ = std::make_shared<overseer::HeartbeatTable>();
  started();
  beats_->record("monitor_updater", now_);
  now_ += 31s;
  pass();
  now_ += 30s;
  pass();
  EXPECT_EQ(launcher_.starts("patchwarden"), 2u);
  now_ += 1ms;
  pass();
  EXPECT_EQ(launcher_.starts("patchwarden"), 3u);
}

TEST_F(SupervisorTest, ARestartRequestKillsEveryAgentInStartOrderAndStartsThemAgainInTheSameOrder) {
  auto& s = started();
  launcher_.current("rootsmith")->exit = exited_with(0);  // already gone: not killed again
  s.kill_all_agents();
  now_ += 1s;
  pass();
  const std::vector<std::string> want = {
      "kill ledgerkeep",  "kill patchwarden",  "kill fleetwatch",  "kill snapwright", "start ledgerkeep",
      "start rootsmith",  "start patchwarden", "start fleetwatch", "start snapwright",
  };
  EXPECT_EQ(launcher_.take_log(), want);
}

TEST_F(SupervisorTest, AnAgentThatDiedHasWhatIsLeftOfItsGroupEndedBeforeItIsStartedAgain) {
  started();
  launcher_.current("snapwright")->exit = exited_with(1);
  launcher_.current("nats-server")->exit = exited_with(1);
  now_ += 5s;
  pass();
  const std::vector<std::string> want = {"end group nats-server", "start nats-server", "end group snapwright",
                                         "start snapwright"};
  EXPECT_EQ(launcher_.take_log(), want);
}

TEST_F(SupervisorTest, AHungBusServerIsReplacedAfterThreeSilentPassesWithoutPunishingTheAgents) {
  auto& s = started();
  std::deque<bool> answers;
  int probes = 0;
  s.set_bus_probe([&]() -> asio::awaitable<bool> {
    ++probes;
    const bool answered = answers.empty() || answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return answered;
  });
  beats_->record("backup_service", now_);

  // A server that has not answered since its start may still be starting:
  // not replaced for a minute of passes, and the agents are not judged
  // meanwhile.
  answers = std::deque<bool>(overseer::BUS_START_SILENT_LIMIT - 1, false);
  for (std::uint32_t i = 0; i + 1 < overseer::BUS_START_SILENT_LIMIT; ++i) {
    now_ += 5s;
    pass();
  }
  EXPECT_EQ(launcher_.starts("nats-server"), 1u);
  EXPECT_EQ(launcher_.starts("snapwright"), 1u) << err_;
  EXPECT_NE(err_.find("[Watchdog Warning] NATS server has not answered since its start. Agent heartbeat checks "
                      "paused.\n"),
            std::string::npos)
      << err_;
  pass();
  beats_->record("backup_service", now_);
  (void)take_err();
  // Once it has answered, one or two silent passes are a slow server:
  // nothing is replaced, and the agents, whose heartbeats cannot travel, are
  // not judged meanwhile.
  answers = {false, false, true};
  for (int i = 0; i < 3; ++i) {
    now_ += 20s;
    pass();
  }
  EXPECT_EQ(probes, static_cast<int>(overseer::BUS_START_SILENT_LIMIT) + 3);
  EXPECT_EQ(launcher_.starts("nats-server"), 1u);
  EXPECT_EQ(launcher_.starts("snapwright"), 1u) << err_;
  EXPECT_NE(err_.find("[Watchdog Warning] NATS server did not answer (check 2 of 3). Agent heartbeat checks "
                      "paused.\n"),
            std::string::npos)
      << err_;
  // The bus answers again: the agents get the frozen limit from then on to
  // be heard again, and no more.
  now_ += 30s;
  pass();
  EXPECT_EQ(launcher_.starts("snapwright"), 1u) << err_;
  now_ += 1ms;
  pass();
  EXPECT_EQ(launcher_.starts("snapwright"), 2u) << err_;
  beats_->record("backup_service", now_);
  (void)take_err();
  launcher_.take_log();

  // Three silent passes in a row: the server is killed and replaced, and the
  // agents are spared for the frozen limit after the new start.
  answers = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    now_ += 20s;
    pass();
  }
  const std::vector<std::string> want = {"kill nats-server", "start nats-server"};
  EXPECT_EQ(launcher_.take_log(), want);
  EXPECT_EQ(probes, static_cast<int>(overseer::BUS_START_SILENT_LIMIT) + 3 + 2 + 3);
  EXPECT_EQ(s.bus_silent_count(), 0u);
  EXPECT_EQ(s.bus_server_slot().state(), SlotState::Running);
  const std::string err = take_err();
  EXPECT_NE(err.find("[Watchdog Alert] NATS server did not answer 3 checks in a row (hung). Killing & "
                     "respawning...\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("is frozen"), std::string::npos) << err;
  EXPECT_TRUE(slept_.empty()) << "a server that ran long is replaced without a wait";
  now_ += 30s;
  pass();
  EXPECT_EQ(launcher_.take_log(), std::vector<std::string>{});
  // Without a heartbeat in that time an agent is judged as usual.
  now_ += 1ms;
  pass();
  EXPECT_EQ(launcher_.starts("snapwright"), 3u);

  // A server started again that never answers: replaced once a minute of
  // passes is over.
  launcher_.current("nats-server")->exit = exited_with(1);
  now_ += 5s;
  pass();
  ASSERT_EQ(launcher_.starts("nats-server"), 3u);
  answers = std::deque<bool>(overseer::BUS_START_SILENT_LIMIT, false);
  for (std::uint32_t i = 0; i < overseer::BUS_START_SILENT_LIMIT; ++i) {
    EXPECT_EQ(launcher_.starts("nats-server"), 3u) << i;
    now_ += 5s;
    pass();
  }
  EXPECT_EQ(launcher_.starts("nats-server"), 4u);
}

// The watchdog's own connection, not only the server it probes: while it is
// down no heartbeat can reach the watchdog, and once a pass sees it back
// (up again, or up with more reconnections than the pass before) every agent
// has the frozen limit from that pass on.
TEST_F(SupervisorTest, AnAgentIsJudgedFromTheReturnOfTheWatchdogsOwnConnection) {
  struct Look {
    Clock::duration after;  // since the previous pass (the first: since the heartbeat)
    bool connected;
    std::uint64_t reconnects;
    bool killed;  // snapwright killed as frozen in this pass
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"down, then back: thirty seconds from the pass that saw it back",
       {{20s, true, 0, false}, {20s, false, 0, false}, {30s, false, 0, false}, {5s, true, 1, false},
        {30s, true, 1, false}, {1ms, true, 1, true}}},
      {"lost and back between two passes",
       {{25s, true, 0, false}, {10s, true, 1, false}, {30s, true, 1, false}, {1ms, true, 1, true}}},
      {"up all along: the usual limit",
       {{25s, true, 0, false}, {5s, true, 0, false}, {1ms, true, 0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = FakeLauncher();
    beats_ = std::make_shared<overseer::HeartbeatTable>();
    auto& s = started();
    overseer::Supervisor::OwnLink link;
    s.set_own_link([&link] { return link; });
    beats_->record("backup_service", now_);
    std::size_t starts = 1;
    for (const auto& look : c.looks) {
      now_ += look.after;
      link = {look.connected, look.reconnects};
      pass();
      if (look.killed) ++starts;
      EXPECT_EQ(launcher_.starts("snapwright"), starts) << take_err();
    }
    EXPECT_EQ(launcher_.starts("ledgerkeep"), 1u);
  }
}

TEST_F(SupervisorTest, ABusServerThatKeepsEndingQuicklyIsStartedAgainAfterGrowingWaits) {
  auto& s = started();
  // Each restart decided within 2 s of the last start attempt waits 2, 4, 6,
  // 8, then 10 s; the wait itself does not count as uptime for the next.
  std::vector<Clock::duration> want;
  for (int i = 0; i < 6; ++i) {
    launcher_.current("nats-server")->exit = exited_with(1);
    now_ += 1s;
    pass();
    want.push_back(std::chrono::seconds(std::min(2 * (i + 1), 10)));
  }
  EXPECT_EQ(slept_, want);
  EXPECT_EQ(s.quick_exit_count(), 6u);
  EXPECT_EQ(launcher_.starts("nats-server"), 7u);
  EXPECT_NE(err_.find("[Watchdog Alert] NATS server exited with status: ExitStatus(unix_wait_status(256)). "
                      "Respawning...\n"),
            std::string::npos);
  EXPECT_NE(err_.find("[Watchdog Alert] NATS server crashed rapidly (uptime 1s, failure #1). Throttling respawn "
                      "by 2s...\n"),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("(uptime 1s, failure #6). Throttling respawn by 10s...\n"), std::string::npos) << err_;
  // A server that ran 2 s or more is started again at once and the count
  // starts over.
  launcher_.current("nats-server")->exit = exited_with(1);
  now_ += 2s;
  slept_.clear();
  pass();
  EXPECT_TRUE(slept_.empty());
  EXPECT_EQ(s.quick_exit_count(), 0u);
  EXPECT_EQ(s.bus_server_slot().state(), SlotState::Running);
}

TEST_F(SupervisorTest, ABusServerThatCannotBeStartedIsTriedAgainAtEveryPassEvenWithPortsTaken) {
  launcher_.unstartable = {"nats-server"};
  auto& s = make();
  s.start_bus_server();
  EXPECT_EQ(s.bus_server_slot().state(), SlotState::Empty);
  EXPECT_NE(err_.find("[Watchdog Warning] Failed to spawn NATS server: Permission denied (os error 13). Is it "
                      "bundled?\n"),
            std::string::npos);
  take_err();
  launcher_.unstartable.clear();
  launcher_.ports_free = false;
  now_ += 5s;
  pass();
  EXPECT_EQ(s.bus_server_slot().state(), SlotState::Running);
  EXPECT_NE(err_.find("[Watchdog Alert] Cannot respawn NATS: port 34222 or 9224 is currently occupied.\n"),
            std::string::npos);
  EXPECT_NE(out_.find("[Watchdog] Spawning NATS JetStream server...\n"), std::string::npos);
}

TEST_F(SupervisorTest, ChildrenGetTheTokenAndTheServerItsPrivateTemporaryFolder) {
  struct Case {
    const char* token;
    std::map<std::string, std::string> agent_env;
  };
  const Case cases[] = {
      {"s3cr\"t", {{"FENLATCH_SECRET_TOKEN", "s3cr\"t"}, {"NATS_AUTH_TOKEN", "s3cr\"t"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    settings_.token = c.token;
    launcher_ = FakeLauncher();
    started();
    const auto& agent = launcher_.last_options.at("ledgerkeep");
    EXPECT_EQ(agent.argv, std::vector<std::string>{"/opt/fenlatch/bin/ledgerkeep"});
    EXPECT_EQ(agent.env_overrides, c.agent_env);
    EXPECT_TRUE(agent.new_process_group);
    const auto& server = launcher_.last_options.at("nats-server");
    EXPECT_EQ(server.argv, (std::vector<std::string>{"/opt/fenlatch/resources/nats-server", "-c",
                                                     "/data/fenlatch_nats.conf"}));
    EXPECT_EQ(server.env_overrides, (std::map<std::string, std::string>{{"TMPDIR", "/data/fenlatch_nats_tmp"}}));
    EXPECT_TRUE(server.new_process_group);
  }
}

TEST_F(SupervisorTest, TeardownReleasesEndedAgentsAndKillsTheRestInReverseOrder) {
  auto& s = started();
  EXPECT_FALSE(s.agents_all_ended());
  for (const char* name : {"ledgerkeep", "patchwarden", "snapwright"}) launcher_.current(name)->exit = exited_with(0);
  EXPECT_FALSE(s.agents_all_ended());
  s.force_terminate_all();
  // The ended ones have their groups ended as soon as their end is seen.
  const std::vector<std::string> want = {"end group ledgerkeep", "end group patchwarden", "end group snapwright",
                                         "kill fleetwatch",      "kill rootsmith",        "kill nats-server"};
  EXPECT_EQ(launcher_.take_log(), want);
  EXPECT_NE(out_.find("[Watchdog] Daemon 'fleetwatch' exceeded graceful window. Force terminating...\n[Watchdog] "
                      "Daemon 'rootsmith' exceeded graceful window. Force terminating...\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("Daemon 'snapwright' exceeded"), std::string::npos);
  for (std::size_t i = 0; i < AGENTS.size(); ++i) EXPECT_EQ(s.agent_slot(i).state(), SlotState::Empty);
  EXPECT_EQ(s.bus_server_slot().state(), SlotState::Empty);

  // With every agent ended the window closes at the first look.
  launcher_ = FakeLauncher();
  auto& t = started();
  for (const auto& a : AGENTS) launcher_.current(std::string(a.program))->exit = exited_with(0);
  EXPECT_TRUE(t.agents_all_ended());
}

TEST(DurationText, ShowsTheUnitThatFits) {
  const std::pair<Clock::duration, const char*> cases[] = {
      {1500ms, "1.5s"}, {2s, "2s"}, {850ms, "850ms"}, {1234us, "1.234ms"}, {12us, "12µs"}, {0ns, "0ns"}, {7ns, "7ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(overseer::format_duration(d), text);
}

}  // namespace
