#pragma once
// Runs a restic command to its end through the driver and keeps its output.

#include <string>
#include <vector>

#include "fenlatch_test/async.hpp"
#include "restic_executor/driver.hpp"

struct ResticRun {
  fenlatch_core::process::ExitStatus status;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string err_text() const {
    std::string t;
    for (const auto& l : err) t += l + "\n";
    return t;
  }
};

inline ResticRun run_restic(restic_executor::EngineCommand cmd) {
  return fenlatch_test::run_async([cmd = std::move(cmd)]() mutable -> asio::awaitable<ResticRun> {
    auto spawned = restic_executor::spawn_restic(std::move(cmd), co_await asio::this_coro::executor);
    if (!spawned) throw std::runtime_error(spawned.error().message);
    ResticRun run;
    while (auto line = co_await spawned->output.receive()) {
      (line->stream == restic_executor::OutputStream::Stdout ? run.out : run.err).push_back(line->text);
    }
    auto status = co_await fenlatch_core::process::async_wait(spawned->child);
    if (!status) throw std::runtime_error(status.error().message);
    run.status = *status;
    co_return run;
  }());
}
