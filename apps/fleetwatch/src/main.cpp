// fleetwatch: the telemetry agent.
#include <cstdio>
#include <exception>
#include <optional>

#include "fenlatch_core/runtime.hpp"
#include "service.hpp"

int main(int /*argc*/, char** /*argv*/) {
  // Arguments (such as "--service") are accepted and ignored.
  std::optional<fenlatch_core::runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(runtime->executor()), fleetwatch::run_telemetry_service(),
                 [&](std::exception_ptr error) {
                   failure = error;
                   runtime->stop();
                 });
  runtime->run();
  if (failure) std::rethrow_exception(failure);
  return 0;
}
