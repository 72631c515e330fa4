#pragma once
// The configuration read at the head of every pass of the telemetry loop:
// the cloud connection from the Backup database and the node's identity
// from the Telemetry database (with the Backup database standing in).

#include <string>
#include <string_view>

#include "shared_state.hpp"

namespace fleetwatch {

struct PassConfig {
  CloudCredentials cloud;
  std::string node_id;
  std::string tenant_id;
  std::string display_name;
};

// Blocking: opens the databases for the read and closes them again.
PassConfig read_pass_config(const std::string& hostname);

// A node id goes into bus subjects, the key-value bucket's keys and cloud
// filters, so it may hold no subject separator or wildcard ('.', '*', '>'),
// no white space or control character, and must not be empty.
bool is_usable_node_id(std::string_view node_id);

}  // namespace fleetwatch
