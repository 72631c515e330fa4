#include "fenlatch_core/runtime.hpp"

#include <atomic>

namespace fenlatch_core::runtime {

namespace {
std::atomic<Runtime*> g_runtime{nullptr};

unsigned default_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

// Blocking work is mostly waiting (disk, network, children); a pool a few
// times the core count keeps waits from queueing behind each other, well
// under the cap of 512 threads.
unsigned default_blocking_threads() { return std::min(512u, std::max(16u, 4 * default_workers())); }
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(workers == 0 ? default_workers() : workers),
      io_(static_cast<int>(workers_)),
      blocking_(blocking_threads == 0 ? default_blocking_threads() : blocking_threads),
      work_(asio::make_work_guard(io_)) {
  Runtime* expected = nullptr;
  g_runtime.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  stop();
  blocking_.join();
  Runtime* self = this;
  g_runtime.compare_exchange_strong(self, nullptr);
}

void Runtime::run() {
  std::vector<std::thread> threads;
  threads.reserve(workers_ - 1);
  for (unsigned i = 1; i < workers_; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

asio::thread_pool& blocking_pool() {
  if (Runtime* rt = g_runtime.load()) return rt->blocking_pool();
  static asio::thread_pool fallback(default_blocking_threads());
  return fallback;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace fenlatch_core::runtime
