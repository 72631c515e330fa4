#pragma once
// How the tests start the real backup worker beside a test nats-server: the
// installation's token, the network probe pointed at the loopback (the
// sandbox has no internet) and the installed restic found the usual way.

#include <filesystem>
#include <string>

#include "fenlatch_core/process.hpp"

namespace snapwright_test {

inline fenlatch_core::process::SpawnOptions worker_spawn_options(const std::filesystem::path& program,
                                                                 const std::string& bus_token) {
  fenlatch_core::process::SpawnOptions o;
  o.argv = {program.string()};
  o.env_overrides = {{"FENLATCH_SECRET_TOKEN", bus_token},
                     {"FENLATCH_NETWORK_PROBE_HOST", "localhost"},
                     {"FENLATCH_NETWORK_PROBE_ADDRESS", "127.0.0.1"},
                     {"NO_COLOR", "1"}};
  o.env_remove = {"RESTIC_BIN"};
  return o;
}

}  // namespace snapwright_test
