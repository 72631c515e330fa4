#include "fenlatch_core/daemon_logging.hpp"
#include "fenlatch_core/task.hpp"

#include <exception>


namespace fenlatch_core::runtime {

namespace {
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

TaskHandle spawn_task(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.done_ = std::make_shared<std::atomic<bool>>(false);
  auto done = handle.done_;
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [done, name = std::move(name)](std::exception_ptr e) {
                   if (e) utils::report_panic("in task '" + name + "': " + describe(e));
                   done->store(true);
                 });
  return handle;
}

}  // namespace fenlatch_core::runtime
