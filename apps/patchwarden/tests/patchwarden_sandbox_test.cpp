// The real patchwarden against a real nats-server in the sandbox: an agent
// that falls silent is reported, and the restart cycle that follows stops
// the processes named like the agents and nothing else, not even programs
// whose command lines mention an agent's name; a server that refuses its
// update stream ends it with an error.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "ready_line.hpp"
#include "service.hpp"
#include "update.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using patchwarden_test::READY_LINE;
using namespace std::chrono_literals;

namespace {

class RestartCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    if (!with_bus_) return;
    auto st = nats_.start();
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << nats_.log();
    peer_.emplace(nats_, std::vector<std::string>{"system.shutdown_request", "system.health_alert",
                                                  "system.restart_engines", "heartbeat.monitor_updater"});
  }

  std::unique_ptr<fenlatch_test::ProgramRun> start_patchwarden(bool wait_ready = true) {
    proc::SpawnOptions o;
    o.argv = {fenlatch_test::program_path("patchwarden").string()};
    o.env_overrides = {{"NATS_URL", nats_.url()}, {"NATS_AUTH_TOKEN", nats_.token()}, {"NO_COLOR", "1"}};
    auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
    EXPECT_TRUE(run->ok()) << run->error();
    if (wait_ready) {
      EXPECT_TRUE(run->wait_for_text(READY_LINE, 60s)) << run->output();
    }
    return run;
  }

  // A shutdown request with `text` from another program ends it cleanly.
  void expect_ended_by_shutdown_request(fenlatch_test::ProgramRun& prog, const char* text) {
    peer_->publish("system.shutdown_request", text);
    auto exit = prog.wait_exit(60s);
    ASSERT_TRUE(exit.has_value()) << prog.output();
    EXPECT_TRUE(exit->success()) << exit->describe();
    EXPECT_NE(
        prog.output().find(
            "[Shutdown Handler] Received NATS system shutdown request. Exiting Monitor & Updater cleanly..."),
        std::string::npos)
        << prog.output();
  }

  // A long-running process whose program file is `path` (a copy of sleep).
  proc::Child run_copy_of_sleep(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fenlatch_test::install_program(*proc::find_in_path("sleep"), path);
    proc::SpawnOptions o;
    o.argv = {path.string(), "600"};
    auto child = proc::spawn(o);
    EXPECT_TRUE(child.ok()) << child.error().message;
    return std::move(child).value();
  }

  bool with_bus_ = true;
  fenlatch_test::NatsServer nats_;
  std::optional<fenlatch_test::BusPeer> peer_;
  fenlatch_test::TempDir dir_;
};

// A bus server of its own, without JetStream.
class WithoutJetStream : public RestartCycle {
 protected:
  WithoutJetStream() { with_bus_ = false; }
};

bool ended_by_sigkill(proc::Child& c) {
  std::optional<proc::ExitStatus> status;
  fenlatch_test::wait_until([&] {
    auto s = c.try_wait();
    if (s.ok() && s->has_value()) status = **s;
    return status.has_value();
  });
  return status && !status->exited && status->signal == SIGKILL;
}

bool still_running(proc::Child& c) {
  auto s = c.try_wait();
  return s.ok() && !s->has_value();
}

}  // namespace

TEST_F(RestartCycle, ASilentAgentIsReportedAndOnlyTheAgentsAreStopped) {
  std::vector<std::pair<std::string, proc::Child>> agents;
  for (const char* name : {"ledgerkeep", "fleetwatch", "rootsmith", "snapwright"}) {
    agents.emplace_back(name, run_copy_of_sleep(dir_ / "bin" / name));
  }
  // Their command lines hold an agent's name; their process names differ.
  std::vector<std::pair<std::string, proc::Child>> bystanders;
  bystanders.emplace_back("a program in a folder named after an agent",
                          run_copy_of_sleep(dir_ / "snapwright" / "bystander"));
  bystanders.emplace_back("a program whose name starts with an agent's",
                          run_copy_of_sleep(dir_ / "bin2" / "ledgerkeep-old"));
  bystanders.emplace_back("a program named after a near miss",
                          run_copy_of_sleep(dir_ / "bin3" / "Rootsmith"));

  auto prog = start_patchwarden();
  // The database writer is heard once and then falls silent: reported at the
  // first check after 15 s, 20 s from now at the latest.
  peer_->publish("heartbeat.database_writer", R"({"status":"alive","uptime_seconds":1})");

  ASSERT_TRUE(peer_->wait_for_count("system.health_alert", 1, 120s)) << prog->output();
  EXPECT_EQ(peer_->received("system.health_alert").front(), "Daemon database_writer non-responsive");
  ASSERT_TRUE(prog->wait_for_text(
      "Micro-daemons terminated. Watchdog supervisor will now respawn clean instances.", 60s))
      << prog->output();
  EXPECT_EQ(peer_->received("system.restart_engines").front(), "health_alert_recovery");
  EXPECT_EQ(peer_->received("system.shutdown_request").front(), "restart_requested");
  EXPECT_NE(
      prog->output().find("WARN patchwarden: Daemon 'database_writer' heartbeat missed (>15s)! Triggering "
                          "health recovery..."),
      std::string::npos)
      << prog->output();

  for (auto& [name, child] : agents) EXPECT_TRUE(ended_by_sigkill(child)) << name;
  for (auto& [what, child] : bystanders) EXPECT_TRUE(still_running(child)) << what;

  // Its own "restart_requested" did not stop it: it still beats.
  const auto beats = peer_->received("heartbeat.monitor_updater").size();
  ASSERT_TRUE(peer_->wait_for_count("heartbeat.monitor_updater", beats + 1, 60s)) << prog->output();
  EXPECT_FALSE(prog->wait_exit(0ms).has_value());

  // A shutdown request from another program ends it.
  expect_ended_by_shutdown_request(*prog, "shutdown");
}

// A shutdown request from any other program ends it, whatever its text, even
// the two texts of its own broadcasts: only its own mark is passed over.
TEST_F(RestartCycle, RequestsFromOtherProgramsEndItWhateverTheirText) {
  for (const char* text : {"update_pending", "restart_requested", "shutdown"}) {
    SCOPED_TRACE(text);
    auto prog = start_patchwarden();
    expect_ended_by_shutdown_request(*prog, text);
  }
}

// A work-queue stream of the program's name that already has a consumer for
// every subject: the server refuses the program's own consumer, and the
// program says so and exits with 1, leaving what was there.
TEST_F(RestartCycle, AConsumerTheServerRefusesEndsTheProgramWithAnError) {
  namespace bus = fenlatch_core::bus;
  bus::StreamConfig queue(patchwarden::UPDATE_STREAM_NAME, {patchwarden::UPDATE_SUBJECT});
  queue.retention = bus::Retention::WorkQueue;
  auto stream = peer_->ensure_stream(queue);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  auto other = peer_->ensure_consumer(patchwarden::UPDATE_STREAM_NAME, bus::ConsumerConfig("another-reader"));
  ASSERT_TRUE(other.ok()) << other.error().message;

  auto prog = start_patchwarden(false);
  auto exit = prog->wait_exit(120s);
  ASSERT_TRUE(exit.has_value()) << prog->output();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  const std::string out = prog->output();
  EXPECT_EQ(fenlatch_test::occurrences(out, "\nError: "), 1u) << out;
  // The server's own refusal of the consumer (a second reader of every
  // subject of a work queue).
  EXPECT_NE(out.find("(JetStream error 10099)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(READY_LINE), std::string::npos) << out;
  EXPECT_FALSE(peer_->consumer_info(patchwarden::UPDATE_STREAM_NAME, patchwarden::UPDATE_CONSUMER_NAME).ok());
  EXPECT_TRUE(peer_->consumer_info(patchwarden::UPDATE_STREAM_NAME, "another-reader").ok());
}

// The server takes the connection and the subscriptions but has no JetStream:
// the update stream cannot be had, and the program says so and exits with 1.
TEST_F(WithoutJetStream, AServerThatRefusesTheUpdateStreamEndsTheProgramWithAnError) {
  proc::SpawnOptions server;
  server.argv = {"nats-server", "-a",         "127.0.0.1", "-p", std::to_string(nats_.port()),
                 "--auth",      nats_.token()};
  fenlatch_test::ProgramRun bus(std::move(server));
  ASSERT_TRUE(bus.ok()) << bus.error();
  ASSERT_TRUE(bus.wait_for_text("Server is ready")) << bus.output();

  auto prog = start_patchwarden(false);
  auto exit = prog->wait_exit(120s);
  ASSERT_TRUE(exit.has_value()) << prog->output();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  const std::string out = prog->output();
  EXPECT_NE(out.find("successfully connected to NATS at " + nats_.url()), std::string::npos) << out;
  EXPECT_NE(out.find("\nError: "), std::string::npos) << out;
  EXPECT_EQ(out.find(READY_LINE), std::string::npos) << out;
}
