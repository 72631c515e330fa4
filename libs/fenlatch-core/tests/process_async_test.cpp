#include "fenlatch_core/process_async.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "fenlatch_test/async.hpp"
#include "fenlatch_test/support.hpp"

namespace proc = fenlatch_core::process;
using namespace asio::experimental::awaitable_operators;
using fenlatch_test::run_async;
using proc::OutputLine;
using proc::OutputStream;

namespace {

proc::Child start(const std::string& script) {
  proc::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", script};
  opts.stdout_mode = proc::Stdio::Pipe;
  opts.stderr_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(opts);
  EXPECT_TRUE(child.ok()) << (child ? "" : child.error().message);
  return std::move(child).value();
}

proc::OutputReceiver read_lines(proc::Child& child, const asio::any_io_executor& ex, std::size_t capacity = 500) {
  const int out = child.take_stdout_fd();
  const int err = child.take_stderr_fd();
  return proc::read_output_lines(ex, out, err, capacity);
}

asio::awaitable<std::vector<OutputLine>> drain(proc::OutputReceiver& rx) {
  std::vector<OutputLine> all;
  while (auto line = co_await rx.receive()) all.push_back(std::move(*line));
  co_return all;
}

}  // namespace

TEST(ProcessOutput, NothingIsLostWhenTheChildWritesMoreThanTheChannelHoldsBeforeTheFirstRead) {
  auto result = run_async([]() -> asio::awaitable<std::pair<proc::ExitStatus, std::vector<OutputLine>>> {
    auto child = start("i=0; while [ $i -lt 600 ]; do echo line$i; i=$((i+1)); done");
    auto rx = read_lines(child, co_await asio::this_coro::executor);
    // The child finishes writing while nobody reads: 500 lines wait in the
    // channel, the rest in the pipe.
    auto status = co_await proc::async_wait(child);
    EXPECT_TRUE(status.ok());
    auto lines = co_await drain(rx);
    co_return std::pair{status.value(), std::move(lines)};
  }());
  EXPECT_TRUE(result.first.success());
  ASSERT_EQ(result.second.size(), 600u);
  for (std::size_t i = 0; i < 600; ++i) {
    EXPECT_EQ(result.second[i], (OutputLine{OutputStream::Stdout, "line" + std::to_string(i)}));
  }
}

TEST(ProcessOutput, LineShapesAndInvalidUtf8) {
  auto lines = run_async([]() -> asio::awaitable<std::vector<OutputLine>> {
    auto child = start(
        "printf 'abc\\r\\n\\r\\nplain\\n\\nmid\\rdle\\nno-newline'; "
        "printf 'ok\\n\\377bad\\300\\nafter\\n' >&2");
    auto rx = read_lines(child, co_await asio::this_coro::executor);
    auto all = co_await drain(rx);
    EXPECT_TRUE((co_await proc::async_wait(child)).ok());
    co_return all;
  }());
  std::vector<std::string> out, err;
  for (const auto& l : lines) (l.stream == OutputStream::Stdout ? out : err).push_back(l.text);
  EXPECT_EQ(out, (std::vector<std::string>{"abc", "", "plain", "", "mid\rdle", "no-newline"}));
  // A line with bytes that are not UTF-8 is replaced, and reading goes on.
  EXPECT_EQ(err, (std::vector<std::string>{"ok", "\xEF\xBF\xBD" "bad\xEF\xBF\xBD", "after"}));
}

TEST(ProcessOutput, ClosesOnlyWhenEveryHolderOfThePipesHasClosedThem) {
  auto result = run_async([]() -> asio::awaitable<std::pair<bool, std::vector<OutputLine>>> {
    // The child exits at once; a grandchild keeps standard output open.
    auto child = start("(read x < /dev/null; sleep 0.3; echo late) & echo early");
    auto rx = read_lines(child, co_await asio::this_coro::executor);
    auto status = co_await proc::async_wait(child);
    auto all = co_await drain(rx);
    co_return std::pair{status.ok() && status->success(), std::move(all)};
  }());
  EXPECT_TRUE(result.first);
  ASSERT_EQ(result.second.size(), 2u);
  EXPECT_EQ(result.second[0].text, "early");
  EXPECT_EQ(result.second[1].text, "late");
}

TEST(ProcessOutput, RacingEveryReceiveAgainstATimerOnAStrandLosesNoLine) {
  // A multi-thread runtime with the consumer on a strand, as the programs run
  // a task that races its receives against other events.
  auto lines = fenlatch_test::run_on_runtime([]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto child = start("i=0; while [ $i -lt 6000 ]; do echo $i; echo e$i >&2; i=$((i+1)); done");
    auto rx = read_lines(child, ex, 8);
    std::vector<std::string> got;
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(std::chrono::microseconds(got.size() % 40));
      auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) continue;
      auto& line = std::get<0>(r);
      if (!line) break;
      if (line->stream == OutputStream::Stdout) got.push_back(line->text);
    }
    EXPECT_TRUE((co_await proc::async_wait(child)).ok());
    co_return got;
  });
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 6000u);
  for (std::size_t i = 0; i < lines->size(); ++i) ASSERT_EQ((*lines)[i], std::to_string(i));
}

TEST(ProcessOutput, DroppingTheReceiverClosesThePipes) {
  auto status = run_async([]() -> asio::awaitable<proc::ExitStatus> {
    auto child = start("exec yes");
    {
      auto rx = read_lines(child, co_await asio::this_coro::executor, 4);
      auto first = co_await rx.receive();
      EXPECT_EQ(first->text, "y");
    }
    // Without readers the endless writer gets EPIPE / SIGPIPE and ends.
    co_return (co_await proc::async_wait(child)).value();
  }());
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGPIPE);
}

TEST(AsyncWait, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    bool exited;
    int code_or_signal;
  } cases[] = {{"exit 0", true, 0}, {"exit 3", true, 3}, {"exit 130", true, 130}, {"kill -TERM $$", false, SIGTERM}};
  for (const auto& c : cases) {
    auto status = run_async([&]() -> asio::awaitable<proc::ExitStatus> {
      auto child = start(c.script);
      co_return (co_await proc::async_wait(child)).value();
    }());
    EXPECT_EQ(status.exited, c.exited) << c.script;
    EXPECT_EQ(status.exited ? status.code : status.signal, c.code_or_signal) << c.script;
  }
}

TEST(AsyncWait, CanBeAbandonedByATimeLimit) {
  auto outcome = run_async([]() -> asio::awaitable<std::pair<std::size_t, bool>> {
    auto child = start("exec sleep 30");
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto r = co_await (proc::async_wait(child) || limit.async_wait(asio::use_awaitable));
    const bool still_running = !child.has_exited();
    child.kill_and_reap();
    co_return std::pair{r.index(), still_running};
  }());
  EXPECT_EQ(outcome.first, 1u);
  EXPECT_TRUE(outcome.second);
}
