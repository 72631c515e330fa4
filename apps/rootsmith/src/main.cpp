// rootsmith: the elevated helper (SMART diagnostics and the desktop app's
// elevated control channel).
#include "fenlatch_core/runtime.hpp"
#include "service.hpp"

int main(int /*argc*/, char** /*argv*/) {
  // Arguments are ignored: the watchdog starts the helper without any.
  return fenlatch_core::runtime::run_service_main(rootsmith::run_elevated_helper_service,
                                                  "Failed building the Runtime");
}
