#pragma once
// The watchdog's body: the lock, the banner, the security token, the bus
// server, the agents, the supervision loop and the teardown.

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>

#include "console.hpp"
#include "fenlatch_core/bus.hpp"
#include "supervisor.hpp"

namespace overseer {

// Runs the watchdog. Returns the exit status after an early end (another
// watchdog runs, the lock cannot be taken, the program's folder is unknown);
// every other run ends the process inside the teardown.
// Side tasks (bus subscribers, the teardown's deadline) run on `io`, beside
// the caller's strand, which blocks while children are killed.
asio::awaitable<int> run_watchdog(asio::any_io_executor io);

// The installation's token, after a first open of the Backup database that
// creates the file and its schema when they are missing.
std::string obtain_security_token();

// The subscriber tasks on the watchdog's own bus client.
asio::awaitable<void> watch_heartbeats(fenlatch_core::bus::Client client, std::shared_ptr<HeartbeatTable> table);
asio::awaitable<void> watch_health_alerts(fenlatch_core::bus::Client client, Console console);

}  // namespace overseer
