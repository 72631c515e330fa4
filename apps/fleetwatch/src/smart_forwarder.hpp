#pragma once
// SMART forwarding: the elevated helper's diagnostics reports become one
// disk-history record per disk on the bus and an update of the node's disk
// rows in the cloud.

#include <nlohmann/json.hpp>

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/smart_log.hpp"
#include "frame.hpp"
#include "shared_state.hpp"

namespace fleetwatch {

// What one disk of a report gives.
struct DiskReport {
  std::string drive_id;
  fenlatch_core::telemetry::SmartLogMetrics metrics;
  DiskHistoryRecord record;
};

// The disks of a report payload, in its order: elements that are objects
// with a text "raw_smart" whose figures hold bytes read, bytes written or
// remaining life. A payload that is not a JSON array gives none.
std::vector<DiskReport> read_smartctl_report(std::string_view payload, const std::string& node_id);

// The body of a node_disks update for one disk.
nlohmann::json node_disks_update(const DiskReport& disk, std::chrono::system_clock::time_point wall_now);

// The forwarding task: listens on "telemetry.smartctl_diagnostics" until the
// subscription ends.
asio::awaitable<void> forward_smartctl_diagnostics(fenlatch_core::bus::Client client,
                                                   std::shared_ptr<SharedState> shared);

}  // namespace fleetwatch
