// ledgerkeep: applies the database-write commands that arrive on the bus.
#include <cstdio>
#include <exception>

#include "db_writer.hpp"
#include "fenlatch_core/runtime.hpp"

int main(int /*argc*/, char** /*argv*/) {
  // Arguments (such as "--service") are accepted and ignored.
  std::optional<fenlatch_core::runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: failed to build the asynchronous runtime: %s\n", e.what());
    return 1;
  }
  fenlatch_core::Status result;
  asio::co_spawn(
      asio::make_strand(runtime->executor()), ledgerkeep::run_db_writer(),
      [&](std::exception_ptr error, fenlatch_core::Status st) {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            st = fenlatch_core::Error(e.what());
          } catch (...) {
            st = fenlatch_core::Error("unknown failure");
          }
        }
        result = std::move(st);
        runtime->stop();
      });
  runtime->run();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
