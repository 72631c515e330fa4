// The watchdog as an operator runs it, in a private sandbox: a real bus
// server started from the configuration it writes, agents started beside it
// (the real database writer, and copies of the kit agent standing in for the
// agents not built, told to be deaf or slow where a case needs it), watched
// from outside through its output, the bus and the process table.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/instance_guard.hpp"
#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/file_mode.hpp"
#include "fenlatch_test/foreign_user.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "bus_server.hpp"
#include "fenlatch_core/utils.hpp"
#include "suite_sandbox.hpp"
#include "supervisor.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using fenlatch_test::RecordedMessage;

namespace {

using overseer_test::READY_LINE;
using overseer_test::TOKEN;
using fenlatch_test::other_processes;
using fenlatch_test::pids_of;

bool heartbeat_of(const RecordedMessage& m, std::string_view program) {
  return m.subject == "heartbeat." + std::string(program);
}

// A Unix socket bound at `path`, listening when `listen` is set (a
// connection then completes in its backlog, as with a live watchdog), else
// left as a watchdog that died leaves it.
fenlatch_core::utils::UniqueFd make_socket(const fs::path& path, bool listen) {
  fenlatch_core::utils::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fenlatch_core::utils::UniqueFd();
  if (listen && ::listen(s.get(), 16) != 0) return fenlatch_core::utils::UniqueFd();
  return s;
}

// A user of this machine other than the one the suite runs as.
constexpr uid_t OTHER_USER = 12345;

// The states of the bus server a stop is tried in.
enum class BusState { Killed, Stopped, JustRestarted };

class OverseerSandbox : public overseer_test::SuiteSandbox {
 protected:
  // The installation: the watchdog and, beside it, the real database writer
  // and kit agents under the other four names (those in `left_out` missing).
  void install(std::set<std::string> left_out = {}) {
    fenlatch_test::install_program(fenlatch_test::program_path("overseer"), dir_ / "overseer");
    for (const auto& a : overseer::AGENTS) {
      const std::string name(a.program);
      if (left_out.count(name)) continue;
      const fs::path from = fenlatch_test::program_path(real_.count(name) ? name : "kit_agent");
      fenlatch_test::install_program(from, dir_ / name);
    }
  }

  fenlatch_test::ProgramRun* start(std::map<std::string, std::string> env = {}, const fs::path& program = {}) {
    return start_program(program.empty() ? dir_ / "overseer" : program, env);
  }

  // Waits until every installed agent has sent a heartbeat after `since`.
  // Agents promise no start time: on a busy machine a sanitizer build of
  // five of them may take tens of seconds to reach the bus, so the bound is
  // only there to end a case whose agent never comes.
  void expect_all_beat(fenlatch_test::BusRecorder& bus, std::chrono::steady_clock::time_point since,
                       fenlatch_test::ProgramRun& run) {
    for (const auto& a : overseer::AGENTS) {
      if (!fs::exists(dir_ / std::string(a.program))) continue;
      const std::string id(real_.count(std::string(a.program)) ? a.heartbeat_id : a.program);
      EXPECT_TRUE(bus.wait_for([&](const RecordedMessage& m) { return m.subject == "heartbeat." + id && m.at > since; },
                               90s))
          << "no heartbeat from " << a.program << "\n"
          << run.output();
    }
  }

  // The installation started, with every agent heard from once.
  fenlatch_test::ProgramRun* start_suite(std::map<std::string, std::string> env = {},
                                         std::set<std::string> left_out = {}) {
    install(std::move(left_out));
    beats_.emplace(overseer::BUS_URL, TOKEN, "heartbeat.*");
    auto run = start(std::move(env));
    EXPECT_TRUE(beats_->wait_connected()) << run->output();
    expect_all_beat(*beats_, {}, *run);
    return run;
  }

  void expect_stop_ends_everything(BusState state);

  void expect_detached_outlives_another_agents_death(bool seen_by_passes);

  // With the monitor's program left out, every pass warns about it: true
  // once `n` more warnings have come. Two mean that a pass, and the look at
  // the processes that follows it, ran whole in between.
  bool passes_go_by(fenlatch_test::ProgramRun& run, std::size_t n) {
    const std::string line =
        "[Watchdog Warning] Daemon binary not found at \"" + (dir_ / "patchwarden").string() + "\"";
    const std::size_t from = fenlatch_test::occurrences(run.output(), line);
    return fenlatch_test::wait_until([&] { return fenlatch_test::occurrences(run.output(), line) >= from + n; },
                                     std::chrono::seconds(30) * n);
  }

  // The program that the helper of agent `agent` (a kit agent told
  // KIT_AGENT_HELPER) runs: a "sleep" whose parent's parent is the agent;
  // 0 while there is none.
  static pid_t helper_program(pid_t agent) {
    const auto table = fenlatch_test::process_table();
    for (const auto& p : table) {
      if (p.name != "sleep" || p.state == 'Z') continue;
      for (const auto& helper : table) {
        if (helper.pid == p.parent && helper.parent == agent) return p.pid;
      }
    }
    return 0;
  }

  // Whether `pid` runs (a zombie left for the sandbox's first process counts
  // as ended).
  static bool alive(pid_t pid) {
    for (const auto& p : fenlatch_test::process_table()) {
      if (p.pid == pid) return p.state != 'Z';
    }
    return false;
  }

  // The bus server's program and its configuration as the running suite
  // has them.
  struct BusFiles {
    fs::path server;
    fs::path conf;
    fs::path data;        // the configuration's folder, the data folder
    std::string written;  // the configuration as the watchdog wrote it
  };
  static BusFiles bus_files() {
    BusFiles f;
    f.server = proc::find_in_path("nats-server").value();
    f.conf = fenlatch_core::db::get_db_dir() / "fenlatch_nats.conf";
    f.data = f.conf.parent_path();
    f.written = fenlatch_test::read_file(f.conf);
    return f;
  }

  // SIGKILL to `pid`, the process of agent `name`; true once the watchdog
  // has reported the agent's end.
  static bool kill_agent_and_see_its_end(fenlatch_test::ProgramRun& run, const std::string& name, pid_t pid) {
    ::kill(pid, SIGKILL);
    return run.wait_for_text("[Watchdog Alert] Daemon process '" + name +
                                 "' exited with status: ExitStatus(unix_wait_status(9)). Respawning...\n",
                             15s);
  }

  // The agents installed as themselves; kit agents stand in for the rest.
  std::set<std::string> real_ = {"ledgerkeep"};

  fenlatch_test::TempDir dir_;
  std::optional<fenlatch_test::BusRecorder> beats_;
};

TEST_F(OverseerSandbox, EachBuiltAgentHeartbeatsAndTheSuiteStopsOnSigterm) {
  // The build's own program folder, as a plain build runs it.
  fenlatch_test::BusRecorder bus(overseer::BUS_URL, TOKEN, "heartbeat.*");
  const auto started = std::chrono::steady_clock::now();
  auto run = start({}, fenlatch_test::program_path("overseer"));
  ASSERT_TRUE(run->wait_for_text(READY_LINE)) << run->output();
  ASSERT_TRUE(bus.wait_connected());
  int built = 0;
  for (const auto& a : overseer::AGENTS) {
    if (!fs::exists(fenlatch_test::program_path(std::string(a.program)))) {
      EXPECT_NE(run->output().find("[Watchdog Warning] Daemon binary not found at \"" +
                                   fenlatch_test::program_path(std::string(a.program)).string() + "\""),
                std::string::npos);
      continue;
    }
    ++built;
    EXPECT_TRUE(bus.wait_for([&](const RecordedMessage& m) {
      return m.subject == "heartbeat." + std::string(a.heartbeat_id) && m.at > started;
    })) << a.program
        << "\n"
        << run->output();
  }
  EXPECT_GE(built, 1);
  // The configuration it wrote holds the token and is the owner's alone.
  const fs::path conf = fenlatch_core::db::get_db_dir() / "fenlatch_nats.conf";
  EXPECT_NE(fenlatch_test::read_file(conf).find("token: \"suite-test-token\""), std::string::npos);
  struct stat sb{};
  ASSERT_EQ(::stat(conf.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  // The server keeps its JetStream store in the watchdog's private folder.
  EXPECT_TRUE(fenlatch_test::wait_until(
      [] { return fs::exists(fenlatch_core::db::get_db_dir() / "fenlatch_nats_tmp" / "nats" / "jetstream"); }));
  stop_and_expect_clean(*run);
}

TEST_F(OverseerSandbox, ASecondWatchdogSaysSoAndTouchesNothing) {
  // Every agent is up before the second watchdog comes, so that the final
  // SIGTERM meets agents that run rather than ones still starting.
  auto first = start_suite();
  ASSERT_TRUE(first->wait_for_text(READY_LINE)) << first->output();
  ASSERT_TRUE(first->wait_for_text("Spawning daemon: \"" + (dir_ / "snapwright").string()));
  const fs::path conf = fenlatch_core::db::get_db_dir() / "fenlatch_nats.conf";
  const auto conf_time = fs::last_write_time(conf);
  const std::string conf_text = fenlatch_test::read_file(conf);
  const auto agents = pids_of(dir_ / "fleetwatch");
  const auto servers = pids_of(proc::find_in_path("nats-server").value());
  ASSERT_EQ(agents.size(), 1u);
  ASSERT_EQ(servers.size(), 1u);

  // A different token in its environment must not reach the configuration.
  auto second = start({{"FENLATCH_SECRET_TOKEN", "another-token"}});
  auto st = second->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_EQ(second->output(), "[Watchdog] Another instance of watchdog is already running. Exiting.\n");
  EXPECT_EQ(fs::last_write_time(conf), conf_time);
  EXPECT_EQ(fenlatch_test::read_file(conf), conf_text);
  EXPECT_EQ(pids_of(dir_ / "fleetwatch"), agents);
  EXPECT_EQ(pids_of(proc::find_in_path("nats-server").value()), servers);
  stop_and_expect_clean(*first);
}

TEST_F(OverseerSandbox, ASocketLeftByAKilledWatchdogDoesNotBlockTheNextStart) {
  install({"rootsmith", "patchwarden", "fleetwatch", "snapwright"});
  const auto lock_dir = fenlatch_core::instance_guard::private_lock_dir();
  ASSERT_TRUE(lock_dir.ok()) << lock_dir.error().message;
  ASSERT_TRUE(make_socket(*lock_dir / "fenlatch-watchdog.sock", false).get() >= 0);
  auto run = start();
  ASSERT_TRUE(run->wait_for_text(READY_LINE)) << run->output();
  auto second = start();
  ASSERT_TRUE(second->wait_exit().has_value());
  EXPECT_NE(second->output().find("Another instance"), std::string::npos) << second->output();
  stop_and_expect_clean(*run);
}

// What another local user can put where the watchdog's lock was, or in
// place of the private lock folder it now lives in, before the watchdog
// starts: nothing of it may stop the watchdog (once it ended with status 0
// and nothing started). Each watchdog starts the suite, holds its lock
// against a second one, stops cleanly, and leaves the planted thing intact.
TEST_F(OverseerSandbox, NothingAnotherUserPlantsInTheTemporaryFolderStopsTheWatchdog) {
  install({"rootsmith", "patchwarden", "fleetwatch", "snapwright"});
  const fs::path tmp = fenlatch_core::utils::system_temp_dir();
  const fs::path shared = tmp / "fenlatch-watchdog.sock";
  const fs::path lock_dir = fenlatch_core::instance_guard::lock_dir();
  const fs::path elsewhere = tmp / "elsewhere";
  const fs::path own_file = tmp / "own-file";
  std::vector<fenlatch_core::utils::UniqueFd> listeners;
  auto owned_by_other = [](const fs::path& p) { return ::lchown(p.c_str(), OTHER_USER, OTHER_USER) == 0; };
  // A socket of the other user that a process of theirs listens on.
  auto plant_listener = [&](const fs::path& p) {
    auto s = make_socket(p, true);
    if (s.get() < 0) return false;
    listeners.push_back(std::move(s));
    return owned_by_other(p);
  };
  struct Case {
    const char* name;
    std::function<bool()> plant;
    // Where the planted thing must be found afterwards.
    std::function<bool()> intact;
  };
  auto foreign_folders = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
      if (e.path().filename().string().rfind("fenlatch.foreign-", 0) == 0) out.push_back(e.path());
    }
    return out;
  };
  auto moved_aside_with_socket = [&] {
    const auto aside = foreign_folders();
    return aside.size() == 1 && fs::is_socket(aside[0] / "fenlatch-watchdog.sock");
  };
  const std::vector<Case> cases = {
      {"a folder at the shared path",
       [&] { return fs::create_directory(shared) && owned_by_other(shared); },
       [&] { return fs::is_directory(shared); }},
      {"a plain file at the shared path",
       [&] {
         fenlatch_test::write_file(shared, "not a socket");
         return owned_by_other(shared);
       },
       [&] { return fenlatch_test::read_file(shared) == "not a socket"; }},
      {"a listening socket at the shared path", [&] { return plant_listener(shared); },
       [&] { return fs::is_socket(shared); }},
      {"the lock folder, open to all, with a listening socket in it",
       [&] {
         return fs::create_directory(lock_dir) && ::chmod(lock_dir.c_str(), 0777) == 0 && owned_by_other(lock_dir) &&
                plant_listener(lock_dir / "fenlatch-watchdog.sock");
       },
       moved_aside_with_socket},
      {"a link in place of the lock folder to a folder with a listening socket",
       [&] {
         std::error_code ec;
         fs::create_directory_symlink(elsewhere, lock_dir, ec);
         return !ec && fs::create_directory(elsewhere) && owned_by_other(elsewhere) && owned_by_other(lock_dir) &&
                plant_listener(elsewhere / "fenlatch-watchdog.sock");
       },
       [&] { return moved_aside_with_socket() && fs::is_socket(elsewhere / "fenlatch-watchdog.sock"); }},
      // A hard link has the owner of the file it names: any user may put one
      // of a file of the watchdog's own user (the superuser's) there.
      {"a hard link to a file of its own user in place of the lock folder",
       [&] {
         fenlatch_test::write_file(own_file, "its own");
         return ::link(own_file.c_str(), lock_dir.c_str()) == 0;
       },
       [&] {
         const auto aside = foreign_folders();
         struct stat a {}, o {};
         return aside.size() == 1 && ::lstat(aside[0].c_str(), &a) == 0 && ::lstat(own_file.c_str(), &o) == 0 &&
                a.st_ino == o.st_ino && fenlatch_test::read_file(own_file) == "its own";
       }},
      {"a plain file of its own in place of the lock folder",
       [&] {
         fenlatch_test::write_file(lock_dir, "a file");
         return true;
       },
       [&] {
         const auto aside = foreign_folders();
         return aside.size() == 1 && fenlatch_test::read_file(aside[0]) == "a file";
       }},
      // Locked by its owner against moving: nobody may rename it until the
      // flag is cleared, which the superuser may do.
      {"a folder of another user locked immutable in place of the lock folder",
       [&] {
         return fs::create_directory(lock_dir) && owned_by_other(lock_dir) &&
                fenlatch_test::set_move_lock(lock_dir, fenlatch_test::MoveLock::Immutable);
       },
       [&] {
         const auto aside = foreign_folders();
         return aside.size() == 1 && fenlatch_test::has_move_lock(aside[0], fenlatch_test::MoveLock::Immutable);
       }},
      {"a file of another user locked append-only in place of the lock folder",
       [&] {
         fenlatch_test::write_file(lock_dir, "theirs");
         return owned_by_other(lock_dir) && fenlatch_test::set_move_lock(lock_dir, fenlatch_test::MoveLock::AppendOnly);
       },
       [&] {
         const auto aside = foreign_folders();
         return aside.size() == 1 && fenlatch_test::has_move_lock(aside[0], fenlatch_test::MoveLock::AppendOnly) &&
                fenlatch_test::read_file(aside[0]) == "theirs";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const auto& p : foreign_folders()) {
      fenlatch_test::clear_move_locks(p);
      fs::remove_all(p, ec);
    }
    for (const auto& p : {shared, lock_dir, elsewhere, own_file}) fs::remove_all(p, ec);
    listeners.clear();
    ASSERT_TRUE(c.plant()) << std::strerror(errno);

    auto run = start();
    ASSERT_TRUE(run->wait_for_text(READY_LINE)) << run->output();
    ASSERT_TRUE(run->wait_for_text("Spawning daemon: \"" + (dir_ / "ledgerkeep").string())) << run->output();
    // The lock it holds is its own, in its own folder.
    EXPECT_TRUE(fenlatch_test::is_private_folder(lock_dir));
    EXPECT_TRUE(fs::is_socket(lock_dir / "fenlatch-watchdog.sock"));
    auto second = start();
    auto second_exit = second->wait_exit();
    ASSERT_TRUE(second_exit.has_value());
    EXPECT_TRUE(second_exit->success()) << second_exit->describe();
    EXPECT_EQ(second->output(), "[Watchdog] Another instance of watchdog is already running. Exiting.\n");
    stop_and_expect_clean(*run);
    EXPECT_TRUE(c.intact());
  }
}

// Another user who re-creates the lock folder in a loop, from before each
// start, keeps no start out: ten watchdogs in a row each take their lock in
// a private folder of their own and start the bus server.
TEST_F(OverseerSandbox, ALockFolderReCreatedInALoopByAnotherUserNeverStopsTheWatchdog) {
  install({"ledgerkeep", "rootsmith", "patchwarden", "fleetwatch", "snapwright"});
  const fs::path lock_dir = fenlatch_core::instance_guard::lock_dir();
  fenlatch_test::ForeignFolderLoop loop(lock_dir);
  ASSERT_TRUE(loop.acting());
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE("start " + std::to_string(n));
    ASSERT_TRUE(fenlatch_test::wait_until([&] { return loop.stands(); }));
    auto run = start();
    ASSERT_TRUE(run->wait_for_text(READY_LINE)) << run->output();
    EXPECT_TRUE(fenlatch_test::is_private_folder(lock_dir));
    EXPECT_TRUE(fs::is_socket(lock_dir / "fenlatch-watchdog.sock"));
    stop_and_expect_clean(*run);
    std::error_code ec;
    fs::remove_all(lock_dir, ec);  // the next start finds theirs again
  }
}

// A lock the watchdog cannot take for a reason of its own user's making:
// it says why on its error stream, ends with a failure status, and starts
// nothing.
TEST_F(OverseerSandbox, ALockThatCannotBeTakenEndsTheStartWithAFailureNamingTheCause) {
  install();
  const fs::path lock_dir = fenlatch_core::instance_guard::lock_dir();
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::map<std::string, std::string> env;
    std::string cause;
  };
  const std::string long_tmp = "/tmp/" + std::string(100, 'd');
  const std::vector<Case> cases = {
      {"a temporary folder that is a file",
       [&] { fenlatch_test::write_file("/tmp/a-file", "a file"); },
       {{"TMPDIR", "/tmp/a-file"}},
       "Not a directory (os error 20)"},
      {"a folder of its own at the lock's path",
       [&] {
         fs::create_directories(lock_dir / "fenlatch-watchdog.sock" / "inside");
         ::chmod(lock_dir.c_str(), 0700);
       },
       {},
       "cannot remove " + (lock_dir / "fenlatch-watchdog.sock").string() + ": Is a directory (os error 21)"},
      {"a temporary folder too long for a socket address", [&] { fs::create_directories(long_tmp); },
       {{"TMPDIR", long_tmp}},
       "File name too long (os error 36)"},
  };
  const fs::path server = proc::find_in_path("nats-server").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(lock_dir, ec);
    c.plant();
    auto run = start(c.env);
    auto st = run->wait_exit();
    ASSERT_TRUE(st.has_value()) << run->output();
    EXPECT_TRUE(st->exited) << st->describe();
    EXPECT_NE(st->code, 0) << run->output();
    EXPECT_EQ(run->output(), "[Watchdog Error] Failed to bind watchdog lock socket: " + c.cause + "\n");
    EXPECT_TRUE(pids_of(server).empty());
    EXPECT_TRUE(pids_of(dir_ / "ledgerkeep").empty());
    EXPECT_FALSE(fs::exists(fenlatch_core::db::get_db_dir() / "fenlatch_nats.conf"));
  }
}

TEST_F(OverseerSandbox, AnAgentKilledOrExitedIsBackWithANewProcessAndHeartbeat) {
  auto run = start_suite();
  auto& bus = *beats_;
  struct Case {
    const char* program;
    int signal;
    const char* status;
  };
  // A kit agent ends with status 0 on SIGTERM, like every agent.
  const Case cases[] = {{"fleetwatch", SIGKILL, "ExitStatus(unix_wait_status(9))"},
                        {"rootsmith", SIGTERM, "ExitStatus(unix_wait_status(0))"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const auto old = pids_of(dir_ / c.program);
    ASSERT_EQ(old.size(), 1u);
    const auto killed_at = std::chrono::steady_clock::now();
    ::kill(*old.begin(), c.signal);
    // Back within one pass (5 s) plus its start: a new process, a new first
    // heartbeat.
    auto beat = bus.wait_for(
        [&](const RecordedMessage& m) {
          return heartbeat_of(m, c.program) && m.at > killed_at &&
                 m.data == R"({"status":"alive","uptime_seconds":0})";
        },
        15s);
    ASSERT_TRUE(beat.has_value()) << run->output();
    const auto now = pids_of(dir_ / c.program);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(*now.begin(), *old.begin());
    EXPECT_NE(run->output().find("[Watchdog Alert] Daemon process '" + std::string(c.program) +
                                 "' exited with status: " + c.status + ". Respawning...\n"),
              std::string::npos)
        << run->output();
  }
  stop_and_expect_clean(*run);
}

TEST_F(OverseerSandbox, AStoppedAgentIsKilledAfterTheFrozenLimitAndASlowRestartIsNotKilledAgain) {
  // patchwarden needs 7 s to reach the bus at every start: longer than a
  // pass, while its old heartbeat is long stale.
  auto run = start_suite({{"KIT_AGENT_SLOW_CONNECT", "patchwarden:7000"}});
  auto& bus = *beats_;
  const auto old = pids_of(dir_ / "patchwarden");
  ASSERT_EQ(old.size(), 1u);
  ::kill(*old.begin(), SIGSTOP);
  const std::string frozen =
      "[Watchdog Alert] Daemon process 'patchwarden' is frozen (heartbeat stalled >30s). Killing & respawning...\n";
  ASSERT_TRUE(run->wait_for_text(frozen, 60s)) << run->output();
  const auto respawned_at = std::chrono::steady_clock::now();
  auto beat = bus.wait_for(
      [&](const RecordedMessage& m) {
        return heartbeat_of(m, "patchwarden") && m.at > respawned_at &&
               m.data == R"({"status":"alive","uptime_seconds":0})";
      },
      30s);
  ASSERT_TRUE(beat.has_value()) << run->output();
  const auto now = pids_of(dir_ / "patchwarden");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(*now.begin(), *old.begin());
  EXPECT_EQ(fenlatch_test::occurrences(run->output(), frozen), 1u) << run->output();
  // The stopped process is gone, not left behind stopped.
  EXPECT_EQ(::kill(*old.begin(), 0), -1);
  stop_and_expect_clean(*run);
}

TEST_F(OverseerSandbox, AKilledBusServerIsStartedAgainAndEveryAgentComesBack) {
  auto run = start_suite();
  auto& bus = *beats_;
  const fs::path server = proc::find_in_path("nats-server").value();
  const auto old = pids_of(server);
  ASSERT_EQ(old.size(), 1u);
  ::kill(*old.begin(), SIGKILL);
  // Status lines and alerts travel on different streams: each is awaited on
  // its own.
  ASSERT_TRUE(run->wait_for_text(
      "[Watchdog Alert] NATS server exited with status: ExitStatus(unix_wait_status(9)). Respawning...\n", 15s))
      << run->output();
  ASSERT_TRUE(run->wait_for_text("[Watchdog] Spawning NATS JetStream server...\n", 5s)) << run->output();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return pids_of(server).size() == 1; }));
  EXPECT_NE(*pids_of(server).begin(), *old.begin());
  expect_all_beat(bus, restarted, *run);
  // The agents reconnected: none of them was started again.
  EXPECT_EQ(fenlatch_test::occurrences(run->output(), "Spawning daemon: \"" + (dir_ / "fleetwatch").string()), 1u);
  stop_and_expect_clean(*run);
}

// The bus configuration removed, spoilt, gone with its folder or replaced
// by a folder while the suite runs, and then the server killed: the restart
// writes the configuration again (the data folder made again with its
// modes, the folder in the file's place moved aside intact and said once),
// so the server stays up and every agent is heard from on it again (with the
// file left as it was, each restart would fail the same way, pass after
// pass).
TEST_F(OverseerSandbox, TheBusConfigurationIsWrittenAgainBeforeTheServerIsStartedAgain) {
  auto run = start_suite();
  auto& bus = *beats_;
  const BusFiles files = bus_files();
  const fs::path &server = files.server, &conf = files.conf, &data = files.data;
  const std::string& written = files.written;
  ASSERT_NE(written.find("port: 34222"), std::string::npos) << written;
  const std::string moved_line = "[Watchdog Warning] \"" + conf.string() + "\" was not a regular file; moved it aside to";
  // What now stands beside the file under a name of its own.
  auto set_aside = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().rfind("fenlatch_nats.conf.aside-", 0) == 0) found.push_back(e.path());
    }
    return found;
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"removed", [&] { fs::remove(conf); }, [] {}},
      {"spoilt", [&] { fenlatch_test::write_file(conf, "port: {{{ not a configuration\n"); }, [] {}},
      // Removed as a person would remove it while the agents keep writing
      // into it: again until it is gone.
      {"gone with the data folder",
       [&] {
         std::error_code error;
         ASSERT_TRUE(fenlatch_test::remove_folder_while_written(data, 30s, &error)) << error.message();
       },
       [&] {
         EXPECT_EQ(fenlatch_test::mode_of(data), overseer::DATA_FOLDER_MODE);
         EXPECT_EQ(fenlatch_test::mode_of(overseer::bus_server_tmp_dir()), overseer::BUS_SERVER_TMP_DIR_MODE);
       }},
      {"a folder in its place",
       [&] {
         fs::remove(conf);
         fs::create_directory(conf);
         fenlatch_test::write_file(conf / "kept", "kept\n");
       },
       [&] {
         const auto aside = set_aside();
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_EQ(fenlatch_test::read_file(aside[0] / "kept"), "kept\n");
         EXPECT_EQ(fenlatch_test::occurrences(run->output(), moved_line + " \"" + aside[0].string() + "\".\n"), 1u)
             << run->output();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old = pids_of(server);
    ASSERT_EQ(old.size(), 1u);
    const std::size_t exits_before = fenlatch_test::occurrences(run->output(), "[Watchdog Alert] NATS server exited");
    c.spoil();
    ASSERT_FALSE(HasFatalFailure());
    ::kill(*old.begin(), SIGKILL);
    ASSERT_TRUE(fenlatch_test::wait_until([&] {
      return fenlatch_test::occurrences(run->output(), "[Watchdog Alert] NATS server exited") == exits_before + 1;
    }, 15s)) << run->output();
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(fenlatch_test::wait_until([&] {
      const auto now = pids_of(server);
      return now.size() == 1 && *now.begin() != *old.begin();
    }, 15s)) << run->output();
    expect_all_beat(bus, restarted, *run);
    EXPECT_EQ(fenlatch_test::read_file(conf), written);
    struct stat sb {};
    ASSERT_EQ(::stat(conf.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    c.check();
    // The new server stayed up: no exit since the one caused here.
    EXPECT_EQ(fenlatch_test::occurrences(run->output(), "[Watchdog Alert] NATS server exited"), exits_before + 1)
        << run->output();
  }
  // The agents reconnected: none of them was started again.
  EXPECT_EQ(fenlatch_test::occurrences(run->output(), "Spawning daemon: \"" + (dir_ / "fleetwatch").string()), 1u);
  EXPECT_EQ(fenlatch_test::occurrences(run->output(), "[Watchdog Error] Failed to write the NATS server configuration"),
            0u)
      << run->output();
  stop_and_expect_clean(*run);
}

// A configuration that cannot be written (a file stands in the data
// folder's place) is said once, with its cause, however many starts of the
// server fail on it; once it can be written again, the next start writes it
// and the server stays up.
TEST_F(OverseerSandbox, AConfigurationThatCannotBeWrittenIsSaidOnceWithItsCause) {
  auto run = start_suite();
  auto& bus = *beats_;
  const BusFiles files = bus_files();
  const fs::path &server = files.server, &conf = files.conf, &data = files.data;
  const std::string& written = files.written;
  const std::string failed_line =
      "[Watchdog Error] Failed to write the NATS server configuration \"" + conf.string() + "\": ";
  const std::string exited = "[Watchdog Alert] NATS server exited";
  fs::path parked = data;
  parked += ".parked";
  fs::rename(data, parked);
  fenlatch_test::write_file(data, "no folder\n");
  const auto old = pids_of(server);
  ASSERT_EQ(old.size(), 1u);
  const std::size_t exits_before = fenlatch_test::occurrences(run->output(), exited);
  ::kill(*old.begin(), SIGKILL);
  // Every pass starts the server again, which fails without its file.
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] { return fenlatch_test::occurrences(run->output(), exited) >= exits_before + 3; }, 60s))
      << run->output();
  const std::string out = run->output();
  EXPECT_EQ(fenlatch_test::occurrences(out, failed_line), 1u) << out;
  const auto said = out.find(failed_line);
  ASSERT_NE(said, std::string::npos) << out;
  EXPECT_EQ(out.substr(said + failed_line.size(), out.find('\n', said) - said - failed_line.size()),
            "Not a directory (os error 20). The server starts with whatever file is there.");

  fs::remove(data);
  fs::rename(parked, data);
  const std::size_t exits_then = fenlatch_test::occurrences(run->output(), exited);
  const auto mended = std::chrono::steady_clock::now();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return pids_of(server).size() == 1 && fs::exists(conf); }, 30s))
      << run->output();
  expect_all_beat(bus, mended, *run);
  EXPECT_EQ(fenlatch_test::read_file(conf), written);
  // The server started from the written file stayed up, and nothing more
  // was said about the write.
  EXPECT_LE(fenlatch_test::occurrences(run->output(), exited), exits_then + 1) << run->output();
  EXPECT_EQ(fenlatch_test::occurrences(run->output(), failed_line), 1u) << run->output();
  stop_and_expect_clean(*run);
}

// The bus server in each state a stop may meet it in: the stop broadcast
// cannot be delivered, and still the watchdog must end with status 0 and
// every agent and server gone, without hanging on the absent server (the
// time it takes is the watchdog benchmark's measure).
void OverseerSandbox::expect_stop_ends_everything(BusState state) {
  auto run = start_suite();
  const fs::path server = proc::find_in_path("nats-server").value();
  const auto old = pids_of(server);
  ASSERT_EQ(old.size(), 1u);
  switch (state) {
    case BusState::Killed:
      ::kill(*old.begin(), SIGKILL);
      ASSERT_TRUE(fenlatch_test::wait_until([&] { return pids_of(server).empty(); }));
      break;
    case BusState::Stopped:
      // Really stopped before the stop is asked for: a server that runs on a
      // moment longer could still carry the broadcast.
      ASSERT_TRUE(fenlatch_test::stop_process(*old.begin()));
      break;
    case BusState::JustRestarted:
      ::kill(*old.begin(), SIGKILL);
      ASSERT_TRUE(run->wait_for_text("[Watchdog] Spawning NATS JetStream server...\n", 15s)) << run->output();
      break;
  }
  const auto stopped = stop_and_expect_clean(*run);
  // Without a server the broadcast reached nobody: each agent was killed at
  // the window, in reverse start order. (A server just started may already
  // carry it.)
  if (state != BusState::JustRestarted) {
    std::size_t at = 0;
    for (std::size_t k = overseer::AGENTS.size(); k-- > 0;) {
      const std::string line =
          "[Watchdog] Daemon '" + std::string(overseer::AGENTS[k].program) + "' exceeded graceful window. Force terminating...\n";
      const auto next = stopped.output.find(line, at);
      EXPECT_NE(next, std::string::npos) << line << stopped.output;
      if (next != std::string::npos) at = next;
    }
  }
}

TEST_F(OverseerSandbox, SigtermWithTheBusServerKilledEndsEverything) {
  expect_stop_ends_everything(BusState::Killed);
}

TEST_F(OverseerSandbox, SigtermWithTheBusServerStoppedEndsEverything) {
  expect_stop_ends_everything(BusState::Stopped);
}

TEST_F(OverseerSandbox, SigtermWithTheBusServerJustRestartedEndsEverything) {
  expect_stop_ends_everything(BusState::JustRestarted);
}

TEST_F(OverseerSandbox, AHungBusServerIsReplacedAndTheAgentsAreLeftRunning) {
  auto run = start_suite();
  auto& bus = *beats_;
  const fs::path server = proc::find_in_path("nats-server").value();
  const auto old = pids_of(server);
  ASSERT_EQ(old.size(), 1u);
  std::map<std::string, std::set<pid_t>> agents;
  for (const auto& a : overseer::AGENTS) agents[std::string(a.program)] = pids_of(dir_ / std::string(a.program));
  ::kill(*old.begin(), SIGSTOP);
  // Three passes without an answer: killed (stopped or not) and replaced.
  ASSERT_TRUE(run->wait_for_text(
      "[Watchdog Alert] NATS server did not answer 3 checks in a row (hung). Killing & respawning...\n", 25s))
      << run->output();
  ASSERT_TRUE(run->wait_for_text("[Watchdog] Spawning NATS JetStream server...\n", 5s)) << run->output();
  const auto replaced = std::chrono::steady_clock::now();
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return pids_of(server).size() == 1 && !pids_of(server).count(*old.begin()); }));
  EXPECT_EQ(::kill(*old.begin(), 0), -1) << "the hung server is gone, not left stopped";
  // Every agent is heard again, and none was killed for the silence: the kit
  // agents reconnect in the same process. (The database writer may end by
  // itself when its stream requests fail meanwhile, and is then started
  // again as any agent that exits.)
  expect_all_beat(bus, replaced, *run);
  for (const auto& a : overseer::AGENTS) {
    const std::string name(a.program);
    if (real_.count(name)) continue;
    EXPECT_EQ(pids_of(dir_ / name), agents[name]) << name << "\n" << run->output();
  }
  EXPECT_EQ(run->output().find("is frozen"), std::string::npos) << run->output();
  stop_and_expect_clean(*run);
}

TEST_F(OverseerSandbox, WhatADeadAgentStartedInItsGroupEndsBeforeTheAgentIsBack) {
  auto run = start_suite({{"KIT_AGENT_CHILD", "snapwright"}});
  const auto agent = pids_of(dir_ / "snapwright");
  ASSERT_EQ(agent.size(), 1u);
  const fs::path sleep = proc::find_in_path("sleep").value();
  std::set<pid_t> engine;
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    engine = pids_of(sleep, *agent.begin());
    return engine.size() == 1;
  }));
  ASSERT_TRUE(kill_agent_and_see_its_end(*run, "snapwright", *agent.begin())) << run->output();
  // Ended in the pass that saw the agent dead (its parent gone, it is no
  // longer ours to reap: a zombie left for the sandbox's first process counts
  // as ended).
  const pid_t orphan = *engine.begin();
  EXPECT_TRUE(fenlatch_test::wait_until([&] {
    for (const auto& p : fenlatch_test::process_table()) {
      if (p.pid == orphan) return p.state == 'Z';
    }
    return true;
  }, 2s)) << "the dead agent's engine lives on";
  stop_and_expect_clean(*run);
}

TEST_F(OverseerSandbox, WhatADeadHelperRanInAGroupOfItsOwnIsEndedByTheWatchdog) {
  real_.insert("rootsmith");
  auto run = start_suite();
  auto& bus = *beats_;
  const auto helper = pids_of(dir_ / "rootsmith");
  ASSERT_EQ(helper.size(), 1u);
  // A program run with raised rights, in a process group of its own that the
  // helper's group end does not reach.
  ASSERT_TRUE(bus.publish("daemon.elevated.control",
                          std::string(R"({"token":")") + TOKEN +
                              R"(","command":"execute_system","system_command":"sleep","system_args":["300"]})")
                  .ok());
  const fs::path sleep = proc::find_in_path("sleep").value();
  std::set<pid_t> ran;
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    ran = pids_of(sleep, *helper.begin());
    return ran.size() == 1;
  })) << run->output();
  ASSERT_TRUE(kill_agent_and_see_its_end(*run, "rootsmith", *helper.begin())) << run->output();
  // Adopted by the watchdog when the helper died, killed and reaped by it
  // after the pass that found the helper gone.
  const pid_t orphan = *ran.begin();
  EXPECT_TRUE(fenlatch_test::wait_until([&] {
    for (const auto& p : fenlatch_test::process_table()) {
      if (p.pid == orphan) return false;
    }
    return true;
  }, 10s)) << ::testing::PrintToString(other_processes());
  stop_and_expect_clean(*run);
}

// A living agent detaches a program (in a session of its own, its starter
// gone: the watchdog adopts it); another agent dies, either after passes have
// seen the program or at once, before any look saw where it came from.
// What the dead agent left goes; the detached program stays, through the
// stop too.
void OverseerSandbox::expect_detached_outlives_another_agents_death(bool seen_by_passes) {
  fenlatch_test::ProgramRun* run = nullptr;
  if (seen_by_passes) {
    run = start_suite({{"KIT_AGENT_DETACHED", "fleetwatch"}}, {"patchwarden"});
  } else {
    install({"patchwarden"});
    run = start({{"KIT_AGENT_DETACHED", "fleetwatch"}});
  }
  const fs::path sleep = proc::find_in_path("sleep").value();
  std::set<pid_t> detached;
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    detached = pids_of(sleep, run->pid());
    return detached.size() == 1;
  }, 60s)) << run->output();
  if (seen_by_passes) {
    ASSERT_TRUE(passes_go_by(*run, 2)) << run->output();
    EXPECT_EQ(pids_of(sleep, run->pid()), detached);
  }
  const auto agent = pids_of(dir_ / "snapwright");
  ASSERT_EQ(agent.size(), 1u);
  ASSERT_TRUE(kill_agent_and_see_its_end(*run, "snapwright", *agent.begin())) << run->output();
  ASSERT_TRUE(passes_go_by(*run, 1)) << run->output();
  EXPECT_EQ(pids_of(sleep, run->pid()), detached) << run->output();

  // The respawned agent may join the bus only after the stop request, and
  // then waits out the grace window: either end of the teardown will do.
  stop_by_teardown(*run);
  const pid_t program = *detached.begin();
  EXPECT_TRUE(fenlatch_test::wait_until([&] {
    const auto left = other_processes();
    return left.size() == 1 && left.front().rfind(std::to_string(program) + " ", 0) == 0;
  })) << ::testing::PrintToString(other_processes());
}

TEST_F(OverseerSandbox, WhatALivingAgentDetachedOnPurposeOutlivesAnotherAgentsDeathAndTheStop) {
  expect_detached_outlives_another_agents_death(true);
}

TEST_F(OverseerSandbox, WhatALivingAgentDetachedJustBeforeAnotherAgentDiedOutlivesIt) {
  expect_detached_outlives_another_agents_death(false);
}

TEST_F(OverseerSandbox, WhatADeadAgentsHelperHandsOnAfterItsOwnEndIsEndedAtTheNextPass) {
  auto run = start_suite({{"KIT_AGENT_HELPER", "snapwright"}}, {"patchwarden"});
  const auto agent = pids_of(dir_ / "snapwright");
  ASSERT_EQ(agent.size(), 1u);
  pid_t program = 0;
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    program = helper_program(*agent.begin());
    return program != 0;
  })) << ::testing::PrintToString(other_processes());
  // Seen by a look, hanging under the helper under the agent.
  ASSERT_TRUE(passes_go_by(*run, 2)) << run->output();
  ASSERT_TRUE(alive(program));

  // The helper is ended for its dead agent, and what it ran comes to the
  // watchdog only after that: it goes all the same, long before the stop.
  ASSERT_TRUE(kill_agent_and_see_its_end(*run, "snapwright", *agent.begin())) << run->output();
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return !alive(program); }, 15s))
      << ::testing::PrintToString(other_processes()) << run->output();
  stop_and_expect_clean(*run);
}

TEST_F(OverseerSandbox, WhatAnAgentKilledAtTheStopLeftBelowItsHelperEndsWithTheWatchdog) {
  // Deaf to the stop request: killed at the window, its helper handed on to
  // the watchdog while the watchdog is ending.
  auto run = start_suite({{"KIT_AGENT_HELPER", "fleetwatch"}, {"KIT_AGENT_DEAF", "fleetwatch"}});
  const auto agent = pids_of(dir_ / "fleetwatch");
  ASSERT_EQ(agent.size(), 1u);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return helper_program(*agent.begin()) != 0; }))
      << ::testing::PrintToString(other_processes());
  stop_and_expect_clean(*run);
}

TEST_F(OverseerSandbox, ARestartRequestRestartsEveryAgentInStartOrder) {
  auto run = start_suite();
  auto& bus = *beats_;
  std::map<std::string, std::set<pid_t>> before;
  for (const auto& a : overseer::AGENTS) before[std::string(a.program)] = pids_of(dir_ / std::string(a.program));
  ASSERT_TRUE(bus.publish("system.restart_engines", "").ok());
  const std::string heard =
      "[Watchdog] Received 'system.restart_engines' signal over NATS. Triggering instant micro-daemon respawn...\n";
  const std::string instant =
      "[Watchdog] Instant restart signal received! Terminating active micro-daemons for clean respawn...\n";
  ASSERT_TRUE(run->wait_for_text("Spawning daemon: \"" + (dir_ / "snapwright").string() + "\"", 10s));
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    return fenlatch_test::occurrences(run->output(), "Spawning daemon: \"" + (dir_ / "snapwright").string()) == 2;
  }));
  const std::string out = run->output();
  const auto at = out.find(instant);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(heard), std::string::npos);
  std::size_t pos = at;
  for (const auto& a : overseer::AGENTS) {
    const auto next = out.find("[Watchdog] Spawning daemon: \"" + (dir_ / std::string(a.program)).string() + "\"", pos);
    ASSERT_NE(next, std::string::npos) << a.program << "\n" << out;
    pos = next;
    EXPECT_TRUE(fenlatch_test::wait_until([&] {
      const auto now = pids_of(dir_ / std::string(a.program));
      return now.size() == 1 && now != before[std::string(a.program)];
    })) << a.program;
  }
  stop_and_expect_clean(*run);
}

TEST_F(OverseerSandbox, SigtermStopsAgentsThatListenAndKillsADeafOneAtTheWindow) {
  fenlatch_test::BusRecorder shutdown(overseer::BUS_URL, TOKEN, "system.shutdown_request");
  auto run = start_suite({{"KIT_AGENT_DEAF", "fleetwatch"}});
  ASSERT_TRUE(shutdown.wait_connected());
  const auto deaf = pids_of(dir_ / "fleetwatch");
  ASSERT_EQ(deaf.size(), 1u);

  stop_and_expect_clean(*run);
  const std::string out = run->output();
  EXPECT_NE(out.find("[Watchdog] OS SIGTERM signal received. Initiating fast cascading shutdown (<3.0s)...\n"),
            std::string::npos);
  auto request = shutdown.wait_for([](const RecordedMessage&) { return true; }, 1s);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->data, "shutdown");
  // The listening agents stopped by themselves, the database writer after
  // its checkpoint; only the deaf one was killed.
  EXPECT_EQ(fenlatch_test::occurrences(out, "[Shutdown Handler] Received NATS system shutdown request. Exiting Kit "
                                            "Agent cleanly..."),
            3u)
      << out;
  EXPECT_NE(out.find("Exiting Database Writer cleanly..."), std::string::npos) << out;
  EXPECT_NE(out.find("[Database Writer] SQLite WAL checkpoint complete."), std::string::npos) << out;
  EXPECT_EQ(fenlatch_test::occurrences(out, "exceeded graceful window"), 1u) << out;
  EXPECT_NE(out.find("[Watchdog] Daemon 'fleetwatch' exceeded graceful window. Force terminating...\n"),
            std::string::npos);
  EXPECT_EQ(::kill(*deaf.begin(), 0), -1);
}

}  // namespace
