#pragma once
// What several of the telemetry agent's tests share: recorded smartctl
// reports and a session token that does not expire.

#include <string>

#include "fenlatch_test/support.hpp"

namespace fleetwatch_test {

// A token whose expiry lies in 2100 (payload {"exp":4102444800}).
inline constexpr const char* LASTING_TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.sig";

// A smartctl report recorded from a real disk, as the core's parser tests
// keep them.
inline std::string recorded_smartctl(const std::string& name) {
  return fenlatch_test::read_file(std::string(FENLATCH_SOURCE_DIR) + "/libs/fenlatch-core/tests/data/smartctl/" +
                                  name);
}

}  // namespace fleetwatch_test
