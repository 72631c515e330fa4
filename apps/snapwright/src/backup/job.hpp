#pragma once
// One backup job, from its first log line until it gives up its hold on the
// active-job slot: source checks, network probe, request and cloud context,
// storage target, the cloud phase and the optional local mirror, the final
// cloud record, maintenance, and the statistics. It reports nothing to its
// caller: the outcome is in the log, the job log, the cloud row, the
// progress events and local_config.

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenlatch_core/active_job_slot.hpp"
#include "fenlatch_core/cancel_signal.hpp"
#include "fenlatch_core/result.hpp"

namespace snapwright::backup {

// Where the network probe looks: a host name resolved with port 80 and a
// numeric address reached on port 53. Settings, so that a machine (or a test)
// without the public internet can point them elsewhere.
inline constexpr const char* PROBE_HOST_ENV = "FENLATCH_NETWORK_PROBE_HOST";
inline constexpr const char* PROBE_ADDRESS_ENV = "FENLATCH_NETWORK_PROBE_ADDRESS";
inline constexpr const char* DEFAULT_PROBE_HOST = "www.apple.com";
inline constexpr const char* DEFAULT_PROBE_ADDRESS = "1.1.1.1";
inline constexpr std::chrono::seconds PROBE_LIMIT{5};

// The job's result when no backup engine can be found at all.
inline constexpr const char* ENGINE_NOT_FOUND = "backup engine not found";

struct ProbeTargets {
  std::string host;
  std::uint16_t host_port = 80;
  std::string address;
  std::uint16_t address_port = 53;
};
// The probe targets from the environment, with the public defaults.
ProbeTargets probe_targets_from_environment();

// "online" when the host name resolves, "dns_fault" when only the address
// answers, "no_internet" when neither does; each probe bounded by
// PROBE_LIMIT.
asio::awaitable<std::string> probe_network_status(ProbeTargets targets);

// For tests: the limit of each probe (name lookup included).
void set_probe_limit_for_test(std::chrono::milliseconds limit);

// What the service wires into every job. Pass it as a named value: a
// temporary built inside a co_await is destroyed twice by GCC 12.
struct BackupJobHooks {
  BackupJobHooks() = default;
  // The cloud access token (refreshed when close to expiry); when absent or
  // failing the stored session token is used.
  std::function<asio::awaitable<fenlatch_core::Result<std::string>>()> access_token;
  // The local bus address for progress events.
  std::string bus_url = "nats://127.0.0.1:34222";
  // Told, and awaited, as soon as restic reports a snapshot of the job
  // saved (before the job's later steps): what started the job is recorded
  // as done there, so that it never makes a second snapshot.
  std::function<asio::awaitable<void>()> snapshot_saved;
};

// Runs the job; `claim` and `cancel` come from the caller's claim of the
// slot. Returns when everything, statistics included, is done; the slot is
// given back when the returned coroutine ends or is dropped.
asio::awaitable<void> run_backup_job(std::string job_id, std::vector<std::string> paths, std::string vault_path,
                                     std::string vault_password, std::optional<std::string> run_id,
                                     fenlatch_core::jobs::ActiveJobSlotHandle slot,
                                     fenlatch_core::jobs::JobClaim claim, fenlatch_core::runtime::CancelReceiver cancel,
                                     bool is_manual, BackupJobHooks hooks);

}  // namespace snapwright::backup
