// patchwarden: the monitor and updater (heartbeat deadlines, health alerts,
// engine restarts and self-update).
#include "fenlatch_core/runtime.hpp"
#include "service.hpp"

int main(int /*argc*/, char** /*argv*/) {
  // Arguments are ignored: the watchdog starts the agent without any.
  return fenlatch_core::runtime::run_service_main(patchwarden::run_monitor_updater,
                                                  "Failed building the Runtime");
}
