#pragma once
// The one asynchronous runtime of every program: an Asio io_context run by a
// few task threads (C++20 coroutines), and a separate pool for blocking work
// (SQLite, libcurl, waiting on children) so that no task thread ever blocks.

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::runtime {

// Threads for blocking work that come and go with the work: a job starts a
// new thread only when no thread is free (up to a cap), and a thread that has
// found nothing to do for `idle_limit` ends. An agent that is idle holds none.
// Every thread is joined, so none is still ending (running its libraries'
// per-thread cleanup) once the pool is gone: a program that returns from main
// right after must not race its exit handlers against a thread of ours.
class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration idle_limit);
  // Runs what is still queued, then waits for every thread to end and joins it.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  void submit(F job) {
    enqueue(std::make_unique<JobOf<F>>(std::move(job)));
  }

  // Threads alive now, and how many of them wait for work.
  unsigned threads() const;
  unsigned idle_threads() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  void enqueue(std::unique_ptr<Job> job);
  void work();
  // The handles of the threads that have left work(), taken out of
  // `handles_`; the caller joins them without the lock.
  std::list<std::thread> take_ended_locked();

  const unsigned max_threads_;
  const std::chrono::steady_clock::duration idle_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::unique_ptr<Job>> jobs_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
  // Every thread started and not joined yet, and the ids of those among them
  // that have left work() (the next job's start or the destructor joins them).
  std::list<std::thread> handles_;
  std::vector<std::thread::id> ended_ids_;
};

class Runtime {
 public:
  // workers == 0: the default, a few task threads (an agent mostly waits);
  // blocking_threads == 0: the default cap of the blocking pool (512).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // The pool that run_blocking uses.
  BlockingPool& blocking_threads() { return blocking_; }
  // A fixed pool of a few threads, made on first use, for code that needs an
  // Asio executor for its blocking work; run_blocking does not use it.
  asio::thread_pool& blocking_pool();

  // Runs the task threads until stop(); the calling thread is one of them.
  void run();
  void stop();
  unsigned workers() const { return workers_; }

 private:
  unsigned workers_;
  asio::io_context io_;
  BlockingPool blocking_;
  std::once_flag fixed_pool_once_;
  std::unique_ptr<asio::thread_pool> fixed_pool_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// The blocking pools of the runtime whose task thread calls, else of the
// program's runtime (shared pools when no runtime exists, as in tests of
// single modules).
BlockingPool& blocking_threads();
asio::thread_pool& blocking_pool();

// Hands memory that the allocator keeps after a burst of work back to the
// system. Cheap when there is nothing to give back.
void release_free_memory();

namespace detail {
// Completes on the caller's executor once `*job` has run on the blocking
// pool. The job stays in run_blocking's frame and is reached through a
// pointer: GCC 12 destroys a closure with captures twice when it is built
// inside a co_await expression, so no such closure may be made there (nor
// by callers: name the lambda first). The same holds for any aggregate
// temporary (a struct without constructors) built in a statement that
// contains a co_await.
template <class Job>
auto run_on_blocking_threads(Job* job) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [job](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        blocking_threads().submit([job, handler = std::move(handler), work = std::move(work)]() mutable {
          (*job)();
          // The guard goes along with the completion: once it is posted,
          // the caller may resume and let its loop go at once, so this
          // thread must touch nothing of that loop afterwards.
          auto ex = work.get_executor();
          auto complete = [handler = std::move(handler), work = std::move(work)]() mutable {
            work.reset();
            std::move(handler)();
          };
          asio::post(ex, std::move(complete));
        });
      },
      asio::use_awaitable);
}
}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor
// with fn's result. Exceptions thrown by fn reach the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    auto job = [&fn, &failure] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await detail::run_on_blocking_threads(&job);
    if (failure) std::rethrow_exception(failure);
  } else {
    // Kept in an optional: results such as Result<T> have no default value.
    std::optional<R> out;
    auto job = [&fn, &failure, &out] {
      try {
        out.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await detail::run_on_blocking_threads(&job);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*out);
  }
}

// Sleeps without blocking a thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// The body of a service program's main: builds the runtime, runs `service`
// on it to its end and gives the exit status: 0 on success; 1 after writing
// "Error: " and the error's text to standard error; 1 after writing
// `runtime_failure`, a colon and the reason when the runtime cannot be built
// (before any logging exists).
int run_service_main(const std::function<asio::awaitable<Status>()>& service, std::string_view runtime_failure);

}  // namespace fenlatch_core::runtime
