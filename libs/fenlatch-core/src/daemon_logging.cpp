#include "fenlatch_core/daemon_logging.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::utils {

namespace {

constexpr log::Target PANIC_LOG{"fenlatch_core::utils"};

std::mutex g_hook_mutex;
std::optional<std::string> g_display_name;  // set once a hook is installed

[[noreturn]] void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("terminate called after throwing an exception: ") + ex.what();
    } catch (...) {
      what = "terminate called after throwing an exception of unknown type";
    }
  }
  report_panic(what);
  process::kill_running_children();
  std::abort();
}

}  // namespace

void init_daemon_logging_and_panic_hook(std::string_view display_name) {
  static std::once_flag output_once;
  std::call_once(output_once, [] {
    // A line written to a closed pipe (a reader gone, a collector restarted)
    // must fail as a write, not kill the agent; the bus client would ignore
    // the signal only once it is first used, after the banner. Children
    // started through the process helpers get the default action back.
    std::signal(SIGPIPE, SIG_IGN);
    auto sink = std::make_shared<log::LineSink>(stdout, log::colour_from_environment());
    auto logger = std::make_shared<spdlog::logger>("fenlatch_core", std::move(sink));
    // Every level is written; nothing chooses a level filter.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  });
  {
    std::lock_guard lk(g_hook_mutex);
    g_display_name = std::string(display_name);
  }
  std::set_terminate(on_terminate);
}

void report_panic(std::string_view description) noexcept {
  std::optional<std::string> name;
  {
    std::lock_guard lk(g_hook_mutex);
    name = g_display_name;
  }
  try {
    if (name) {
      PANIC_LOG.error("[{} Panic] Unhandled panic in micro-daemon: {}", *name, description);
    } else {
      std::fprintf(stderr, "Unhandled failure: %.*s\n", static_cast<int>(description.size()),
                   description.data());
    }
  } catch (...) {
  }
}

}  // namespace fenlatch_core::utils
