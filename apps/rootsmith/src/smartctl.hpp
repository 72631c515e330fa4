#pragma once
// SMART diagnostics: find smartctl, list the host's devices with it, take the
// full report of each, and hand the reports on as one JSON document
// (`SmartctlDiagnosticsReport`) on "telemetry.smartctl_diagnostics" and in the
// telemetry database under "latest_smartctl_diagnostics".
//
// The helper runs with raised rights, so the search only runs a file that
// root or the helper's owner put there (see program_trust.hpp), never one
// found from the working folder, and every smartctl run has a time limit: a
// device that hangs is left out and the others are still reported.

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/program_trust.hpp"

namespace rootsmith {

inline constexpr const char* SMARTCTL_TRIGGER_SUBJECT = fenlatch_core::subjects::SMARTCTL_TRIGGER;
inline constexpr const char* SMARTCTL_REPORT_SUBJECT = fenlatch_core::subjects::SMARTCTL_REPORT;
inline constexpr const char* SMARTCTL_REPORT_KEY = "latest_smartctl_diagnostics";
inline constexpr const char* SMARTCTL_BIN_ENV = "SMARTCTL_BIN";

// How long one outside program of a run may take before it is killed.
struct DiagnosticsLimits {
  // "smartctl --scan" and each "smartctl -a": a disk that has to spin up
  // answers within seconds; one that takes a minute is treated as hung.
  std::chrono::milliseconds smartctl_run{std::chrono::seconds(60)};
  std::chrono::milliseconds which_run{std::chrono::seconds(10)};
};

// One element of the report.
struct DeviceReport {
  std::string device;
  std::string raw_smart;
  bool operator==(const DeviceReport&) const = default;
};

// The compact JSON array of the reports, in their order.
std::string write_smartctl_report(const std::vector<DeviceReport>& reports);

// One device line of "smartctl --scan": the device and the arguments of its
// full report ("-a", the device, then "-d" and the type when the line names
// one).
struct ScannedDevice {
  std::string device;
  std::vector<std::string> report_arguments;
  bool operator==(const ScannedDevice&) const = default;
};
std::vector<ScannedDevice> parse_smartctl_scan(std::string_view scan_output);

// The smartctl program to run, or nothing. Looks at "SMARTCTL_BIN", then the
// bundled-program folders from the running program's file upwards, then
// "which smartctl"; a file that fails the trust rule is passed over with a
// warning.
std::optional<std::filesystem::path> find_smartctl_executable(const DiagnosticsLimits& limits);
// The same search as if `exe_path` were the running program.
std::optional<std::filesystem::path> find_smartctl_executable_for_test(const std::filesystem::path& exe_path,
                                                                       const DiagnosticsLimits& limits);

// The same search, giving the found file opened and checked: what runs is
// that open file, so a name swapped after the check changes nothing.
std::optional<fenlatch_core::utils::CheckedProgram> open_smartctl_executable_for_test(
    const std::filesystem::path& exe_path, const DiagnosticsLimits& limits);

// The search, the scan and the device reports, one program after the other.
// Blocks; run it on the blocking pool.
std::vector<DeviceReport> collect_smartctl_reports(const DiagnosticsLimits& limits);

// One whole diagnostics run: collect, publish, store. Every failure ends in a
// report, possibly empty.
asio::awaitable<void> run_smartctl_diagnostics(fenlatch_core::bus::Client client);
asio::awaitable<void> run_smartctl_diagnostics_for_test(fenlatch_core::bus::Client client,
                                                        DiagnosticsLimits limits);

// The plain "trigger.smartctl" subscription (beside the trigger stream, which
// receives the same messages); nothing when the server refuses it. Made
// before its task starts, so that it stands once start-up is over.
std::optional<fenlatch_core::bus::Subscription> subscribe_smartctl_triggers(const fenlatch_core::bus::Client& client,
                                                                            const asio::any_io_executor& ex);
// Runs diagnostics for each message of the subscription, one after the
// other, until the subscription ends. The payload is not read.
asio::awaitable<void> serve_smartctl_triggers(fenlatch_core::bus::Subscription triggers,
                                              fenlatch_core::bus::Client client, DiagnosticsLimits limits);

}  // namespace rootsmith
