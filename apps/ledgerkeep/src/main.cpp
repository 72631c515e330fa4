// ledgerkeep: applies the database-write commands that arrive on the bus.
#include "db_writer.hpp"
#include "fenlatch_core/runtime.hpp"

int main(int /*argc*/, char** /*argv*/) {
  // Arguments (such as "--service") are accepted and ignored.
  return fenlatch_core::runtime::run_service_main(ledgerkeep::run_db_writer,
                                                  "Error: failed to build the asynchronous runtime");
}
