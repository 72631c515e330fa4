// overseer: starts the bus server and the agents and keeps them running.
#include <cstdio>
#include <exception>
#include <optional>

#include "fenlatch_core/runtime.hpp"
#include "watchdog.hpp"

int main(int /*argc*/, char** /*argv*/) {
  // Every argument (such as "--service") is accepted and ignored.
  std::optional<fenlatch_core::runtime::Runtime> runtime;
  try {
    // Two task threads, even on one core: the teardown's deadline must run
    // while the teardown itself blocks a thread killing children.
    runtime.emplace(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Watchdog Error] Failed to build the asynchronous runtime: %s\n", e.what());
    return 1;
  }
  int status = 0;
  asio::co_spawn(asio::make_strand(runtime->executor()), overseer::run_watchdog(runtime->executor()),
                 [&](std::exception_ptr error, int st) {
                   status = st;
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "[Watchdog Error] %s\n", e.what());
                     } catch (...) {
                       std::fprintf(stderr, "[Watchdog Error] unknown failure\n");
                     }
                     status = 1;
                   }
                   runtime->stop();
                 });
  runtime->run();
  std::fflush(stdout);
  return status;
}
