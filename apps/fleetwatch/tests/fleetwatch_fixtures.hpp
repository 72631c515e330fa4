#pragma once
// What several of the telemetry agent's tests share: recorded smartctl
// reports and a session token that does not expire.

#include <memory>
#include <string>

#include "fenlatch_test/support.hpp"
#include "shared_state.hpp"

namespace fleetwatch_test {

// A token whose expiry lies in 2100 (payload {"exp":4102444800}).
inline constexpr const char* LASTING_TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.sig";

// A smartctl report recorded from a real disk, as the core's parser tests
// keep them.
inline std::string recorded_smartctl(const std::string& name) {
  return fenlatch_test::read_file(std::string(FENLATCH_SOURCE_DIR) + "/libs/fenlatch-core/tests/data/smartctl/" +
                                  name);
}

// A governor that keeps its emergency flight record in `dir`: the default one
// finds its place beside the databases and so makes the machine's own database
// folder.
inline fenlatch_core::governor::TelemetryGovernor governor_in(const fenlatch_test::TempDir& dir) {
  return fenlatch_core::governor::TelemetryGovernor(dir / "emergency_flight_recorder.jsonl");
}

// The agent's shared state with such a governor.
inline std::shared_ptr<fleetwatch::SharedState> shared_state_in(const fenlatch_test::TempDir& dir) {
  return std::shared_ptr<fleetwatch::SharedState>(
      new fleetwatch::SharedState{{}, {}, {}, fleetwatch::SharedGovernor(governor_in(dir))});
}

}  // namespace fleetwatch_test
