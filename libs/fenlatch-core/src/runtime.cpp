#include "fenlatch_core/runtime.hpp"

#include "fenlatch_core/process.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

namespace fenlatch_core::runtime {

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
// The runtime whose task threads this thread runs. Blocking work started from
// a task goes to that runtime's own pool: the pool ends before the runtime's
// io_context, so a finished job never touches an io_context that is gone,
// even while another runtime lives beside this one (a test's bus peer, say).
thread_local Runtime* t_runtime = nullptr;

// Runs `io` as one of `rt`'s task threads.
void run_as_task_thread(Runtime* rt, asio::io_context& io) {
  Runtime* outer = t_runtime;
  t_runtime = rt;
  io.run();
  t_runtime = outer;
}

// An agent spends nearly all its time waiting on the bus, a timer or a child
// process: two task threads keep a slow handler from holding up the rest,
// and more only add threads that wake each other.
unsigned default_workers() { return std::min(2u, std::max(1u, std::thread::hardware_concurrency())); }

// The cap of the blocking pool; threads are only started while every
// existing one is busy.
constexpr unsigned DEFAULT_MAX_BLOCKING_THREADS = 512;
// How long a blocking thread waits for more work before it ends.
constexpr auto BLOCKING_THREAD_IDLE_LIMIT = std::chrono::seconds(10);
// Threads of the fixed pool behind blocking_pool().
constexpr unsigned FIXED_POOL_THREADS = 2;

// How the allocator treats memory, set once per process before the first
// task runs. Blocks of 256 KiB and more (a large database value, a batch of
// bus messages) get pages of their own that go back to the system when they
// are freed; left alone, glibc raises that threshold after the first such
// free and keeps every later large block in its heap for good. One arena:
// an agent's few threads seldom allocate at the same moment, and every
// further arena is a heap of its own that stays resident (about 300 KB in an
// idle agent).
void tune_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    (void)mallopt(M_ARENA_MAX, 1);
  });
}
}  // namespace

// ---- BlockingPool ----

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration idle_limit)
    : max_threads_(std::max(1u, max_threads)), idle_limit_(idle_limit) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
    // Only a job can start a thread once the pool stops, and every job ran.
    all.swap(handles_);
    ended_ids_.clear();
  }
  // Leaving work() is not the end of a thread: its thread-local state (of
  // OpenSSL, of the bus library) is freed after that. Joining waits for it.
  for (auto& t : all) t.join();
}

std::list<std::thread> BlockingPool::take_ended_locked() {
  std::list<std::thread> ended;
  for (const auto id : ended_ids_) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (it->get_id() == id) {
        ended.splice(ended.end(), handles_, it);
        break;
      }
    }
  }
  ended_ids_.clear();
  return ended;
}

unsigned BlockingPool::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

unsigned BlockingPool::idle_threads() const {
  const std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::enqueue(std::unique_ptr<Job> job) {
  // Threads that ended on the idle limit are joined here, out of the lock:
  // they have left work() already, so this waits at most for their cleanup.
  std::list<std::thread> ended;
  struct JoinOnReturn {
    std::list<std::thread>& threads;
    ~JoinOnReturn() {
      for (auto& t : threads) t.join();
    }
  } join_ended{ended};
  const std::lock_guard lock(mutex_);
  ended = take_ended_locked();
  jobs_.push_back(std::move(job));
  // A thread that is already waiting takes it; otherwise one more is started
  // while the cap allows (else the job waits for the next free thread).
  if (jobs_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    try {
      handles_.emplace_back([this] { work(); });
      ++threads_;
      // Room for every thread's id, so that ending never allocates.
      ended_ids_.reserve(handles_.size());
    } catch (...) {
      // No thread to be had: a busy one takes the job when it is free; with
      // none at all the caller learns of it.
      if (threads_ == 0) {
        jobs_.pop_back();
        throw;
      }
    }
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_limit_, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    if (jobs_.empty()) break;  // stopping and drained
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
  --threads_;
  ended_ids_.push_back(std::this_thread::get_id());
  ended_.notify_all();
}

// ---- Runtime ----

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(workers == 0 ? default_workers() : workers),
      io_(static_cast<int>(workers_)),
      blocking_(blocking_threads == 0 ? DEFAULT_MAX_BLOCKING_THREADS : blocking_threads, BLOCKING_THREAD_IDLE_LIMIT),
      work_(asio::make_work_guard(io_)) {
  tune_allocator();
  Runtime* expected = nullptr;
  g_runtime.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  stop();
  if (fixed_pool_) fixed_pool_->join();
  Runtime* self = this;
  g_runtime.compare_exchange_strong(self, nullptr);
}

asio::thread_pool& Runtime::blocking_pool() {
  std::call_once(fixed_pool_once_, [this] { fixed_pool_ = std::make_unique<asio::thread_pool>(FIXED_POOL_THREADS); });
  return *fixed_pool_;
}

void Runtime::run() {
  std::vector<std::thread> threads;
  threads.reserve(workers_ - 1);
  for (unsigned i = 1; i < workers_; ++i) threads.emplace_back([this] { run_as_task_thread(this, io_); });
  run_as_task_thread(this, io_);
  for (auto& t : threads) t.join();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

BlockingPool& blocking_threads() {
  if (t_runtime != nullptr) return t_runtime->blocking_threads();
  if (Runtime* rt = g_runtime.load()) return rt->blocking_threads();
  static BlockingPool fallback(DEFAULT_MAX_BLOCKING_THREADS, BLOCKING_THREAD_IDLE_LIMIT);
  return fallback;
}

asio::thread_pool& blocking_pool() {
  if (t_runtime != nullptr) return t_runtime->blocking_pool();
  if (Runtime* rt = g_runtime.load()) return rt->blocking_pool();
  static asio::thread_pool fallback(FIXED_POOL_THREADS);
  return fallback;
}

void release_free_memory() { (void)malloc_trim(0); }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

int run_service_main(const std::function<asio::awaitable<Status>()>& service, std::string_view runtime_failure) {
  std::optional<Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(runtime_failure.size()), runtime_failure.data(), e.what());
    return 1;
  }
  Status result;
  asio::co_spawn(asio::make_strand(rt->executor()), service(), [&](std::exception_ptr error, Status st) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        st = Error(e.what());
      } catch (...) {
        st = Error("unknown failure");
      }
    }
    result = std::move(st);
    rt->stop();
  });
  rt->run();
  // Tasks still holding children are never unwound from here on.
  process::kill_running_children();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace fenlatch_core::runtime
