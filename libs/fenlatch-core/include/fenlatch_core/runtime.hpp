#pragma once
// The one asynchronous runtime of every program: an Asio io_context run by
// one thread per core for tasks (C++20 coroutines), and a separate pool for
// blocking work (SQLite, libcurl, waiting on children) so that no task thread
// ever blocks.

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace fenlatch_core::runtime {

class Runtime {
 public:
  // workers == 0 means one per core.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs the task threads until stop(); the calling thread is one of them.
  void run();
  void stop();
  unsigned workers() const { return workers_; }

 private:
  unsigned workers_;
  asio::io_context io_;
  asio::thread_pool blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// The blocking pool of the program's runtime (a small shared pool when no
// runtime exists, as in tests of single modules).
asio::thread_pool& blocking_pool();

namespace detail {
// Runs *fn wherever it is resumed. The callable stays in run_blocking's
// frame and is reached through a pointer: GCC 12 destroys a closure with
// captures twice when it is built inside a co_await expression, so no such
// closure may be made here (nor by callers: name the lambda first). The same
// holds for any aggregate temporary (a struct without constructors) built in
// a statement that contains a co_await.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::conditional_t<std::is_void_v<R>, void, std::optional<R>>> call_here(F* fn) {
  if constexpr (std::is_void_v<R>) {
    (*fn)();
    co_return;
  } else {
    // co_spawn needs a default-constructible result, which Result<T> is not.
    co_return std::optional<R>((*fn)());
  }
}
}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor
// with fn's result. Exceptions thrown by fn reach the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(blocking_pool().get_executor(), detail::call_here(&fn), asio::use_awaitable);
  } else {
    std::optional<R> out =
        co_await asio::co_spawn(blocking_pool().get_executor(), detail::call_here(&fn), asio::use_awaitable);
    co_return std::move(*out);
  }
}

// Sleeps without blocking a thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace fenlatch_core::runtime
