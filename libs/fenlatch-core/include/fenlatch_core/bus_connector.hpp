#pragma once
// The small agents' way onto the bus: connect, and keep trying every 5 s
// until the server takes the connection.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "fenlatch_core/bus.hpp"

namespace fenlatch_core::telemetry {

// Address from "NATS_URL" (read once; default "nats://127.0.0.1:34222");
// token from "NATS_AUTH_TOKEN", else "FENLATCH_SECRET_TOKEN", else
// local_config "security_token", chosen afresh for every attempt. Returns
// only once connected. The name appears in the log lines alone.
asio::awaitable<bus::Client> connect_to_nats_bus(std::string agent_name);

// The installation's security token, found as the connector finds it for an
// attempt; empty when there is none. May read the database, so it belongs on
// the blocking pool.
std::string find_security_token();

// The wait between attempts, given the number of failures so far; the
// shipped wait is 5 s whatever the count.
using RetryWait = std::function<asio::awaitable<void>(std::uint32_t failures)>;
asio::awaitable<bus::Client> connect_to_nats_bus_for_test(std::string agent_name, RetryWait wait);

}  // namespace fenlatch_core::telemetry
