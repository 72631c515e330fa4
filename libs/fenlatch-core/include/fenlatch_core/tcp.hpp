#pragma once
// TCP socket options whose names differ between operating systems.

#include <asio.hpp>

#include <chrono>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::tcp {

// Turns on keep-alive probes: the first after `idle` without traffic, then one
// every `interval`; how many probes fail before the connection is dropped is
// left to the system.
Status set_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                     std::chrono::seconds interval);

}  // namespace fenlatch_core::tcp
