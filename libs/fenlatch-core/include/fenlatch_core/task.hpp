#pragma once
// Starting a task: all long-lived work of a program runs as one
// coroutine started here. Each task runs on a strand of its own, so that its
// own steps never run in parallel with each other (awaitable operators such
// as "||" rely on that). An exception that escapes a task ends that task
// alone and is reported through the panic hook.

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <string>

namespace fenlatch_core::runtime {

class TaskHandle {
 public:
  TaskHandle() = default;
  // True once the task has ended, normally or by an exception.
  bool finished() const { return done_ && done_->load(); }

 private:
  friend TaskHandle spawn_task(const asio::any_io_executor&, std::string, asio::awaitable<void>);
  std::shared_ptr<std::atomic<bool>> done_;
};

// `name` says where a failure happened in the panic report.
TaskHandle spawn_task(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task);

}  // namespace fenlatch_core::runtime
