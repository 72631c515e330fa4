// A whole agent made of the kit, started as a program the way the watchdog
// starts it (no "NATS_URL", the token in the environment) and watched from
// outside: its standard output, its exit status, the file its clean-up
// writes, and the bus.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/loopback.hpp"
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

// Accepts one TCP connection on the bus port and drops it, the way a port
// without a NATS server behaves for a client; true once a client came.
bool refuse_one_client_on_bus_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = fenlatch_test::loopback_address(34222);
  bool came = false;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 4) == 0) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {
      const int c = ::accept(s, nullptr, nullptr);
      came = c >= 0;
      if (c >= 0) ::close(c);
    }
  }
  ::close(s);
  return came;
}

class KitAgentSandbox : public ::testing::Test {
 protected:
  // OutputGone: as ServerFirst, but the agent's standard output is a pipe
  // whose reader is gone before the agent starts.
  enum class Start { ServerFirst, ServerAfterAFailedAttempt, NoHeartbeatWait, OutputGone };

  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }

  // Starts the agent, waits for a heartbeat of it (unless told not to), runs
  // `act`, then waits for the agent to end.
  std::optional<Outcome> run(const std::function<void(bus::Client&, proc::Child&)>& act,
                             std::map<std::string, std::string> extra_env = {},
                             Start start = Start::ServerFirst) {
    return fenlatch_test::run_on_runtime(
        [&]() -> asio::awaitable<Outcome> {
          auto ex = co_await asio::this_coro::executor;
          auto start_server = [&] {
            if (!server_.start().ok()) throw std::runtime_error(server_.log());
          };
          if (start != Start::ServerAfterAFailedAttempt)
            co_await fenlatch_core::runtime::run_blocking(start_server);

          proc::SpawnOptions spawn;
          spawn.argv = {fenlatch_test::program_path("kit_agent").string()};
          spawn.env_remove = {"NATS_URL"};
          spawn.env_overrides = {{"NATS_AUTH_TOKEN", server_.token()},
                                 {"FENLATCH_SECRET_TOKEN", server_.token()},
                                 {"NO_COLOR", "1"},
                                 {"KIT_AGENT_CLEANUP_FILE", (dir_ / "cleanup").string()}};
          for (auto& [k, v] : extra_env) spawn.env_overrides[k] = v;
          spawn.stdout_mode = proc::Stdio::Pipe;

          std::optional<bus::Client> watcher;
          std::optional<bus::Subscription> beats;
          auto watch = [&]() -> asio::awaitable<void> {
            watcher = co_await server_.connect();
            auto sub = watcher->subscribe("heartbeat.kit_agent", ex);
            if (!sub || !(co_await watcher->flush()).ok()) throw std::runtime_error("watcher not ready");
            beats = std::move(*sub);
          };
          if (start == Start::ServerFirst || start == Start::OutputGone) co_await watch();
          auto child = start == Start::OutputGone ? spawn_writing_to_a_closed_pipe(spawn) : proc::spawn(spawn);
          if (!child) throw std::runtime_error(child.error().message);
          if (start == Start::ServerAfterAFailedAttempt) {
            auto refuse = [] { return refuse_one_client_on_bus_port(); };
            if (!co_await fenlatch_core::runtime::run_blocking(refuse))
              throw std::runtime_error("no attempt came");
            co_await fenlatch_core::runtime::run_blocking(start_server);
            co_await watch();
          }
          if (start == Start::ServerFirst || start == Start::OutputGone) {
            auto beat = co_await beats->next();
            if (!beat || beat->data() != R"({"status":"alive","uptime_seconds":0})") {
              throw std::runtime_error("unexpected first heartbeat");
            }
          } else if (start == Start::ServerAfterAFailedAttempt) {
            if (!co_await beats->next()) throw std::runtime_error("no heartbeat");
          } else {
            watcher = co_await server_.connect();
          }
          act(*watcher, *child);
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

  // The child's standard output is the write end of a pipe whose read end
  // is closed before the child exists: its first line meets a pipe without
  // reader.
  static fenlatch_core::Result<proc::Child> spawn_writing_to_a_closed_pipe(proc::SpawnOptions spawn) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fenlatch_core::Error("pipe failed");
    ::close(fds[0]);
    // This process must survive its own writes in the meantime, too.
    ::signal(SIGPIPE, SIG_IGN);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    spawn.stdout_mode = proc::Stdio::Inherit;
    auto child = proc::spawn(spawn);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return child;
  }

  fenlatch_test::NatsServer server_;
  fenlatch_test::TempDir dir_;
};

TEST_F(KitAgentSandbox, EachTriggerLogsItsLineRunsTheCleanUpAndExitsZero) {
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

TEST_F(KitAgentSandbox, SigtermStopsItCleanlyInSpiteOf) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Start start;
  };
  const Case cases[] = {
      // Its lines, the banner first, fail as writes instead of killing it.
      {"an output pipe without reader", {}, Start::OutputGone},
      // The signal still stops it when the bus trigger could not be armed.
      {"a failed shutdown subscription", {{"KIT_AGENT_LISTENER_BUS", "closed"}}, Start::ServerFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "cleanup");
    auto got = run([](bus::Client&, proc::Child& child) { child.signal(SIGTERM); }, c.env, c.start);
    ASSERT_TRUE(got.has_value()) << "the agent did not start or did not stop";
    EXPECT_TRUE(got->status.success()) << got->status.describe() << "\n" << got->out;
    EXPECT_EQ(got->cleanup_file, "cleaned up");
    if (c.start != Start::OutputGone) {
      EXPECT_NE(got->out.find("INFO fenlatch_core::telemetry: [Shutdown Handler] Received OS SIGTERM signal. "
                              "Exiting Kit Agent cleanly..."),
                std::string::npos)
          << got->out;
    }
  }
}

TEST_F(KitAgentSandbox, AnExceptionThatEscapesTheRuntimeIsReportedThenAborts) {
  auto got =
      run([](bus::Client&, proc::Child&) {}, {{"KIT_AGENT_PANIC", "terminate"}}, Start::NoHeartbeatWait);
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

TEST_F(KitAgentSandbox, AFailingSideTaskIsReportedAndTheAgentStillStopsCleanly) {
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

TEST_F(KitAgentSandbox, StartedBeforeTheBusServerItConnectsOnALaterAttemptAndStopsCleanly) {
  auto got =
      run([](bus::Client&, proc::Child& c) { c.signal(SIGTERM); }, {}, Start::ServerAfterAFailedAttempt);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->status.success()) << got->status.describe() << "\n" << got->out;
  const auto banner = got->out.find("INFO kit_agent: === Kit Agent Started ===");
  const auto connected = got->out.find(
      "INFO fenlatch_core::telemetry: [NATS Bus] Micro-daemon 'Kit Agent' successfully connected to NATS at "
      "nats://127.0.0.1:34222");
  ASSERT_NE(banner, std::string::npos) << got->out;
  ASSERT_NE(connected, std::string::npos) << got->out;
  EXPECT_LT(banner, connected);
  // One failed attempt is below the warning threshold.
  EXPECT_EQ(got->out.find("[NATS Bus Warning]"), std::string::npos) << got->out;
  EXPECT_EQ(got->cleanup_file, "cleaned up");
}

}  // namespace
