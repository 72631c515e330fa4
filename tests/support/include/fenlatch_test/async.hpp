#pragma once
// Runs one coroutine of the code under test to its end from a plain test
// body: a private io_context drives it (blocking work still goes to the
// runtime's blocking pool) and its result, or its exception, comes back.

#include <asio.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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

}  // namespace fenlatch_test
