#include "backup/process_stream.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_parser/progress_event.hpp"
#include "restic_parser/progress_publisher.hpp"

namespace bus = fenlatch_core::bus;
namespace proc = fenlatch_core::process;
using restic_parser::DaemonProgressEvent;
using snapwright::backup::spawn_engine_process;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr const char* END_MARK = "end-of-run";

restic_executor::EngineCommand shell(const std::string& script) {
  restic_executor::EngineCommand cmd;
  cmd.argv = {"/bin/sh", "-c", script};
  return cmd;
}

struct RunResult {
  std::optional<proc::ExitStatus> status;
  std::string error;
  std::vector<DaemonProgressEvent> events;
  std::uint64_t started = 0;
  std::uint64_t ended = 0;
};

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Runs the command with a client of `server` and reads back, through a real
// subscriber, every event it published (up to a mark sent after the call).
RunResult run_with_bus(fenlatch_test::NatsServer& server, restic_executor::EngineCommand cmd, std::string job_id) {
  auto out = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<RunResult> {
    RunResult r;
    bus::Client client = co_await server.connect();
    auto sub = client.subscribe(restic_parser::PROGRESS_EVENTS_SUBJECT, co_await asio::this_coro::executor);
    EXPECT_TRUE(sub.ok());
    std::optional<bus::Client> maybe(client);
    r.started = unix_now();
    auto status = co_await spawn_engine_process(std::move(cmd), maybe, job_id);
    r.ended = unix_now();
    if (status) {
      r.status = *status;
    } else {
      r.error = status.error().message;
    }
    EXPECT_TRUE(client.publish(restic_parser::PROGRESS_EVENTS_SUBJECT, END_MARK).ok());
    while (true) {
      auto msg = co_await (sub->next() || fenlatch_core::runtime::sleep_for(10s));
      if (msg.index() != 0 || !std::get<0>(msg)) {
        ADD_FAILURE() << "the end mark never arrived";
        break;
      }
      const auto& m = *std::get<0>(msg);
      if (m.data() == END_MARK) break;
      auto ev = restic_parser::decode_progress_event(m.data());
      EXPECT_TRUE(ev.ok());
      if (ev) r.events.push_back(*ev);
    }
    co_return r;
  });
  EXPECT_TRUE(out.has_value());
  return out.value_or(RunResult{});
}

class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }
  fenlatch_test::NatsServer server_;
};

}  // namespace

TEST_F(EngineProcess, EveryOutputLineIsLoggedAndPublishedAndTheStatusComesBack) {
  struct Case {
    const char* name;
    const char* script;
    int code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"silent success", "exit 0", 0, {}},
      {"a failure code is a status, not an error", "echo 'Fatal: wrong password' >&2; exit 3", 3,
       {"Fatal: wrong password"}},
      {"carriage return before newline, last line without one", "printf 'a\\r\\nb'", 0, {"a", "b"}},
      {"a blank line is a line", "printf 'x\\n\\ny\\n'", 0, {"x", "", "y"}},
      {"bytes that are not UTF-8 are replaced and reading goes on", "printf 'ok\\n\\377bad\\nafter\\n'", 0,
       {"ok", "\xEF\xBF\xBD" "bad", "after"}},
      {"a grandchild holding the pipe keeps the call waiting",
       "(sleep 0.3; echo late-from-grandchild) & echo early", 0, {"early", "late-from-grandchild"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::LogCapture log;
    RunResult r = run_with_bus(server_, shell(c.script), "job-default");
    ASSERT_TRUE(r.status.has_value()) << r.error;
    EXPECT_TRUE(r.status->exited);
    EXPECT_EQ(r.status->code, c.code);
    std::vector<std::string> got;
    for (const auto& ev : r.events) {
      got.push_back(ev.log_line.value_or("<absent>"));
      EXPECT_EQ(ev.run_id, "run-job-default");
      EXPECT_EQ(ev.job_id, "job-default");
      EXPECT_EQ(ev.node_id, "local-node");
      EXPECT_EQ(ev.event_kind, 3);
      EXPECT_EQ(ev.files_done, 0u);
      EXPECT_EQ(ev.bytes_done, 0u);
      EXPECT_EQ(ev.percent_done, std::optional<double>(0.0));
      EXPECT_EQ(ev.active_folder_index, std::optional<std::int32_t>(0));
      EXPECT_EQ(ev.folder_percent_done, std::optional<double>(0.0));
      EXPECT_FALSE(ev.current_file.has_value());
      ASSERT_FALSE(ev.timestamp.empty());
      EXPECT_EQ(ev.timestamp.back(), 's');
      const auto secs = std::stoull(ev.timestamp.substr(0, ev.timestamp.size() - 1));
      EXPECT_GE(secs, r.started);
      EXPECT_LE(secs, r.ended);
    }
    EXPECT_EQ(got, c.lines);
    for (const auto& line : c.lines) {
      EXPECT_TRUE(log.has(spdlog::level::info, "[Restic Pre-check Log] " + line)) << line;
    }
  }
}

TEST_F(EngineProcess, ThousandsOfLinesOnBothStreamsAllArriveInTheirStreamsOrder) {
  // More lines than the queue holds: the child is held back, none is lost.
  RunResult r = run_with_bus(
      server_, shell("i=0; while [ $i -lt 1500 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done"), "job-x");
  ASSERT_TRUE(r.status.has_value()) << r.error;
  EXPECT_EQ(r.status->code, 0);
  ASSERT_EQ(r.events.size(), 3000u);
  int next_out = 0, next_err = 0;
  for (const auto& ev : r.events) {
    const std::string& l = *ev.log_line;
    if (l.rfind("out", 0) == 0) {
      EXPECT_EQ(l, "out" + std::to_string(next_out++));
    } else {
      EXPECT_EQ(l, "err" + std::to_string(next_err++));
    }
  }
  EXPECT_EQ(next_out, 1500);
  EXPECT_EQ(next_err, 1500);
}

TEST(EngineProcessWithoutBus, LinesAreStillLoggedAndTheDebugLineHidesSecrets) {
  fenlatch_test::LogCapture log;
  restic_executor::EngineCommand cmd = shell("echo \"repo is $REPO_HINT\"; exit 1");
  cmd.argv.push_back("rest:https://user:hunter2@host/repo");
  cmd.env_overrides["RESTIC_PASSWORD"] = "correct horse battery";
  cmd.env_overrides["REPO_HINT"] = "local";
  testing::internal::CaptureStderr();
  auto status = fenlatch_test::run_async(spawn_engine_process(std::move(cmd), std::nullopt, "job-default"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(log.has(spdlog::level::info, "[Restic Pre-check Log] repo is local"));
  EXPECT_NE(err.find("[DEBUG spawn] Executing command: \"/bin/sh\" \"-c\""), std::string::npos) << err;
  EXPECT_NE(err.find("RESTIC_PASSWORD"), std::string::npos) << err;
  EXPECT_NE(err.find("user:***@host"), std::string::npos) << err;
  EXPECT_EQ(err.find("correct horse battery"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

TEST(EngineProcessWithoutBus, AProgramThatDoesNotExistIsASpawnError) {
  restic_executor::EngineCommand cmd;
  cmd.argv = {"/nonexistent/restic", "init"};
  testing::internal::CaptureStderr();
  auto status = fenlatch_test::run_async(spawn_engine_process(std::move(cmd), std::nullopt, "job-default"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(err.find("[DEBUG spawn ERROR] Failed to spawn \"/nonexistent/restic\" \"init\": " +
                     status.error().message),
            std::string::npos)
      << err;
}
