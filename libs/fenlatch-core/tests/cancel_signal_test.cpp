#include "fenlatch_core/cancel_signal.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"

namespace rt = fenlatch_core::runtime;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(CancelSignal, TheReceiverLearnsWhetherItWasFiredOrClosed) {
  enum class Act { Fire, Drop, FireTwiceThenDrop };
  struct Case {
    const char* name;
    Act act;
    bool act_before_wait;
    rt::CancelOutcome expected;
  };
  const Case cases[] = {
      {"fired while waiting", Act::Fire, false, rt::CancelOutcome::Fired},
      {"fired before the wait", Act::Fire, true, rt::CancelOutcome::Fired},
      {"sender dropped while waiting", Act::Drop, false, rt::CancelOutcome::Closed},
      {"sender dropped before the wait", Act::Drop, true, rt::CancelOutcome::Closed},
      {"a second send and the drop change nothing", Act::FireTwiceThenDrop, false, rt::CancelOutcome::Fired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named, not bound: clang 14 cannot capture a structured binding.
    auto channel = rt::make_cancel_channel();
    auto& sender = channel.first;
    auto& receiver = channel.second;
    std::optional<rt::CancelSender> held(std::move(sender));
    auto act = [&] {
      if (c.act == Act::Drop) {
        held.reset();
        return;
      }
      held->send();
      if (c.act == Act::FireTwiceThenDrop) {
        held->send();
        held.reset();
      }
    };
    EXPECT_FALSE(receiver.poll().has_value());
    if (c.act_before_wait) act();
    auto got = fenlatch_test::run_async([&]() -> asio::awaitable<rt::CancelOutcome> {
      auto ex = co_await asio::this_coro::executor;
      if (!c.act_before_wait) {
        asio::co_spawn(
            ex, [&]() -> asio::awaitable<void> { act(); co_return; }, asio::detached);
      }
      co_return co_await receiver.wait();
    }());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(receiver.poll(), c.expected);
  }
}

TEST(CancelSignal, AWaitCutShortByATimeLimitCanBeTakenUpAgain) {
  auto channel = rt::make_cancel_channel();
  auto& sender = channel.first;
  auto& receiver = channel.second;
  auto got = fenlatch_test::run_async([&]() -> asio::awaitable<std::string> {
    auto first = co_await (receiver.wait() || rt::sleep_for(1ms));
    EXPECT_EQ(first.index(), 1u);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { sender.send(); co_return; }, asio::detached);
    auto second = co_await (receiver.wait() || rt::sleep_for(1h));
    co_return second.index() == 0 && std::get<0>(second) == rt::CancelOutcome::Fired ? "fired" : "other";
  }());
  EXPECT_EQ(got, "fired");
}

TEST(CancelSignal, AFiredSignalWakesAWaiterOnAnotherThread) {
  auto channel = rt::make_cancel_channel();
  auto& sender = channel.first;
  auto& receiver = channel.second;
  auto got = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<rt::CancelOutcome> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        asio::make_strand(static_cast<asio::io_context&>(asio::query(ex, asio::execution::context))),
        [&]() -> asio::awaitable<void> {
          sender.send();
          co_return;
        },
        asio::detached);
    co_return co_await receiver.wait();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, rt::CancelOutcome::Fired);
}
