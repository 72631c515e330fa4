// A whole agent made of the kit, started as a program and watched from
// outside: its standard output, its exit status, the file its clean-up
// writes, and the bus.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace bus = fenlatch_core::bus;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  std::string out;
  proc::ExitStatus status;
  std::string cleanup_file;
};

std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return all;
    }
  }
}

class KitAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }

  // Starts the agent; once `wait_for_heartbeat`, waits for its first
  // heartbeat before `act` runs; then waits for the agent to end.
  std::optional<Outcome> run(const std::function<void(bus::Client&, proc::Child&)>& act,
                             std::map<std::string, std::string> extra_env = {},
                             bool wait_for_heartbeat = true) {
    return fenlatch_test::run_on_runtime(
        [&]() -> asio::awaitable<Outcome> {
          auto ex = co_await asio::this_coro::executor;
          auto watcher = co_await server_.connect();
          auto beats = watcher.subscribe("heartbeat.kit_agent", ex);
          if (!beats || !(co_await watcher.flush()).ok()) throw std::runtime_error("watcher not ready");

          proc::SpawnOptions spawn;
          spawn.argv = {fenlatch_test::program_path("kit_agent").string()};
          spawn.env_overrides = {{"NATS_URL", server_.url()},
                                 {"NATS_AUTH_TOKEN", server_.token()},
                                 {"NO_COLOR", "1"},
                                 {"KIT_AGENT_CLEANUP_FILE", (dir_ / "cleanup").string()}};
          for (auto& [k, v] : extra_env) spawn.env_overrides[k] = v;
          spawn.stdout_mode = proc::Stdio::Pipe;
          auto child = proc::spawn(spawn);
          if (!child) throw std::runtime_error(child.error().message);

          if (wait_for_heartbeat) {
            auto beat = co_await beats->next();
            if (!beat || beat->data() != R"({"status":"alive","uptime_seconds":0})") {
              throw std::runtime_error("unexpected first heartbeat");
            }
          }
          act(watcher, *child);
          auto finish = [&] {
            Outcome o;
            o.out = read_to_end(child->stdout_fd());
            auto st = child->wait();
            if (st) o.status = *st;
            o.cleanup_file = fenlatch_test::read_file(dir_ / "cleanup");
            return o;
          };
          co_return co_await fenlatch_core::runtime::run_blocking(std::move(finish));
        },
        20s);
  }

  fenlatch_test::NatsServer server_;
  fenlatch_test::TempDir dir_;
};

TEST_F(KitAgentTest, EachTriggerLogsItsLineRunsTheCleanUpAndExitsZero) {
  struct Case {
    const char* name;
    std::function<void(bus::Client&, proc::Child&)> act;
    const char* line;
  };
  const Case cases[] = {
      {"SIGINT", [](bus::Client&, proc::Child& c) { c.signal(SIGINT); },
       "INFO fenlatch_core::telemetry: [Shutdown Handler] Received OS Ctrl+C / SIGINT signal. Exiting Kit "
       "Agent "
       "cleanly..."},
      {"SIGTERM", [](bus::Client&, proc::Child& c) { c.signal(SIGTERM); },
       "INFO fenlatch_core::telemetry: [Shutdown Handler] Received OS SIGTERM signal. Exiting Kit Agent "
       "cleanly..."},
      {"bus request with an empty payload",
       [](bus::Client& w, proc::Child&) { (void)w.publish("system.shutdown_request", ""); },
       "INFO fenlatch_core::telemetry: [Shutdown Handler] Received NATS system shutdown request. Exiting Kit "
       "Agent "
       "cleanly..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "cleanup");
    auto got = run(c.act);
    ASSERT_TRUE(got.has_value()) << "the agent did not start or did not stop";
    EXPECT_TRUE(got->status.success()) << got->status.describe() << "\n" << got->out;
    const auto shutdown_at = got->out.find(c.line);
    const auto cleanup_at = got->out.find("INFO kit_agent: clean-up finished");
    ASSERT_NE(shutdown_at, std::string::npos) << got->out;
    ASSERT_NE(cleanup_at, std::string::npos) << got->out;
    EXPECT_LT(shutdown_at, cleanup_at) << "the clean-up ran before the shutdown line";
    EXPECT_EQ(got->cleanup_file, "cleaned up");
    EXPECT_NE(got->out.find("[NATS Bus] Micro-daemon 'Kit Agent' successfully connected to NATS at " +
                            server_.url()),
              std::string::npos)
        << got->out;
  }
}

TEST_F(KitAgentTest, AnExceptionThatEscapesTheRuntimeIsReportedThenAborts) {
  auto got = run([](bus::Client&, proc::Child&) {}, {{"KIT_AGENT_PANIC", "terminate"}}, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->status.exited);
  EXPECT_EQ(got->status.signal, SIGABRT);
  EXPECT_NE(got->out.find(
                "ERROR fenlatch_core::utils: [Kit Agent Panic] Unhandled panic in micro-daemon: terminate "
                "called after throwing an exception: escaped the runtime"),
            std::string::npos)
      << got->out;
  EXPECT_EQ(got->cleanup_file, "");
}

TEST_F(KitAgentTest, AFailingSideTaskIsReportedAndTheAgentStillStopsCleanly) {
  auto got = run([](bus::Client&, proc::Child& c) { c.signal(SIGTERM); }, {{"KIT_AGENT_PANIC", "task"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->status.success()) << got->status.describe();
  EXPECT_NE(
      got->out.find("ERROR fenlatch_core::utils: [Kit Agent Panic] Unhandled panic in micro-daemon: in task "
                    "'side task': side task failed on purpose"),
      std::string::npos)
      << got->out;
  EXPECT_EQ(got->cleanup_file, "cleaned up");
}

}  // namespace
