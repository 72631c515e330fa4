#pragma once
// Runs one coroutine of the code under test to its end from a plain test
// body: a private io_context drives it (blocking work still goes to the
// runtime's blocking pool) and its result, or its exception, comes back.

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "fenlatch_core/runtime.hpp"

namespace fenlatch_test {

template <class T>
T run_async(asio::awaitable<T> work) {
  asio::io_context io;
  // Kept in an optional: results such as Result<T> have no default value.
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(work);
        } else {
          out.emplace(co_await std::move(work));
        }
      },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// The same on a multi-thread runtime, as the programs run, for code that
// must not hang a test: `make()` gives the coroutine (started on a strand, as
// every task of the programs is). Returns its result (true for a void
// coroutine), or nothing when it has not finished within `limit`; tasks it
// started are dropped with the runtime.
template <class F>
auto run_on_runtime(F make, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  using A = std::invoke_result_t<F&>;
  using T = typename A::value_type;
  using Out = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Out> out;
  std::exception_ptr error;
  {
    fenlatch_core::runtime::Runtime rt(2);
    asio::steady_timer guard(rt.io(), limit);
    guard.async_wait([&rt](std::error_code ec) {
      if (!ec) rt.stop();
    });
    asio::co_spawn(
        asio::make_strand(rt.executor()),
        [&]() -> asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await make();
            out.emplace(true);
          } else {
            out.emplace(co_await make());
          }
        },
        [&](std::exception_ptr e) {
          error = e;
          rt.stop();
        });
    rt.run();
  }
  if (error) std::rethrow_exception(error);
  return out;
}

// From inside a task: polls `pred` every 5 ms (without holding a thread)
// until it holds or `limit` passes; true when it held.
inline asio::awaitable<bool> wait_until_async(std::function<bool()> pred,
                                              std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await fenlatch_core::runtime::sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace fenlatch_test
