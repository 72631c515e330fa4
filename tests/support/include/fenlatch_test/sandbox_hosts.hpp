#pragma once
// Host names private to one sandbox.

#include <string>

#include "fenlatch_core/result.hpp"

namespace fenlatch_test {

// Makes `name` resolve to 127.0.0.1 for every process of the calling sandbox:
// a copy of /etc/hosts with one more line is bind-mounted over the original in
// the sandbox's own mount namespace, so the machine's file never changes.
// Needed where a client treats loopback addresses specially (restic never
// sends traffic for "localhost" or 127.0.0.1 through a proxy). Refused
// outside the sandbox.
fenlatch_core::Status map_host_to_loopback(const std::string& name);

}  // namespace fenlatch_test
