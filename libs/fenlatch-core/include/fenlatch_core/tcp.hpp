#pragma once
// TCP socket options whose names differ between operating systems, and name
// lookups bounded by a time limit.

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::tcp {

// Turns on keep-alive probes: the first after `idle` without traffic, then one
// every `interval`; how many probes fail before the connection is dropped is
// left to the system.
Status set_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                     std::chrono::seconds interval);

// Resolves `host` and `service` through the system resolver and gives the
// addresses, or nothing when the lookup fails or has not answered within
// `limit`. The system call cannot be interrupted (a silent name server keeps
// it waiting for the resolver's own retries), so it runs on a thread of its
// own, which is left to finish alone once the limit has passed.
asio::awaitable<std::optional<asio::ip::tcp::resolver::results_type>> resolve_within(
    std::string host, std::string service, std::chrono::steady_clock::duration limit);

}  // namespace fenlatch_core::tcp
