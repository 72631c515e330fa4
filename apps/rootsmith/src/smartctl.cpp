#include "smartctl.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_publisher.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/program_trust.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "limit_text.hpp"
#include "log.hpp"

namespace rootsmith {

namespace fs = std::filesystem;
namespace bus = fenlatch_core::bus;
namespace process = fenlatch_core::process;
namespace utils = fenlatch_core::utils;

namespace {

// Where an installation bundles its own smartctl.
constexpr const char* BUNDLED_SMARTCTL_DIR = "resources/engines/smartctl/macos";

// The file at `path` opened and checked, when the helper may run it; says
// why not when it may not. What runs later is this open file, never the
// name again: a link swapped between the check and the start changes
// nothing.
std::optional<utils::CheckedProgram> open_trusted(const fs::path& path) {
  auto checked = utils::open_trusted_program(path, utils::ExecuteBit::Required);
  if (checked) return std::move(*checked);
  ssd_log().warn("[SMARTctl Diagnostics] Not running {}: {}.", utils::quote_debug(path.native()),
                 checked.error().message);
  return std::nullopt;
}

// The first trusted regular file of the folder, in listing order, whose name
// says it is smartctl or one of the installation's own programs.
std::optional<utils::CheckedProgram> search_bundled_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) return std::nullopt;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path path = listing->path();
    std::error_code st_ec;
    if (!fs::is_regular_file(fs::status(path, st_ec))) continue;
    const std::string name = path.filename().native();
    if (!utils::is_valid_utf8(name)) continue;
    if (name.find("smartctl") == std::string::npos && name.find("fenlatch") == std::string::npos) continue;
    if (auto found = open_trusted(path)) return found;
  }
  return std::nullopt;
}

// Runs `program` from its open file with `arguments`.
fenlatch_core::Result<process::Captured> run_checked(const utils::CheckedProgram& program,
                                                     const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds limit) {
  process::SpawnOptions run;
  run.argv = {program.path.string()};
  run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
  run.program_fd = program.file.get();
  return process::run_capture(run, limit);
}

std::optional<utils::CheckedProgram> smartctl_from_which(const DiagnosticsLimits& limits) {
  // "which" is found on the search path like any program, and held to the
  // same rule as smartctl: a folder of another user on that path must not
  // get its own "which" run with raised rights.
  const auto which_path = process::find_in_path("which");
  if (!which_path) return std::nullopt;
  const auto which = open_trusted(*which_path);
  if (!which) return std::nullopt;
  auto ran = run_checked(*which, {"smartctl"}, limits.which_run);
  if (!ran || !ran->status.success()) return std::nullopt;
  const std::string_view found = utils::trim(ran->out);
  if (found.empty()) return std::nullopt;
  return open_trusted(fs::path{std::string(found)});
}

}  // namespace

std::string write_smartctl_report(const std::vector<DeviceReport>& reports) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& r : reports) {
    nlohmann::ordered_json element;
    element["device"] = utils::to_utf8_lossy(r.device);
    element["raw_smart"] = utils::to_utf8_lossy(r.raw_smart);
    array.push_back(std::move(element));
  }
  return array.dump();
}

std::vector<ScannedDevice> parse_smartctl_scan(std::string_view scan_output) {
  std::vector<ScannedDevice> out;
  for (std::string_view line : utils::split_lines(scan_output)) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    if (words.empty()) continue;
    ScannedDevice device;
    device.device = words[0];
    device.report_arguments = {"-a", words[0]};
    if (words.size() >= 3 && words[1] == "-d") {
      device.report_arguments.push_back("-d");
      device.report_arguments.push_back(words[2]);
    }
    out.push_back(std::move(device));
  }
  return out;
}

std::optional<utils::CheckedProgram> open_smartctl_executable_for_test(const fs::path& exe_path,
                                                                      const DiagnosticsLimits& limits) {
  if (const char* env = std::getenv(SMARTCTL_BIN_ENV)) {
    const std::string value(env);
    std::error_code ec;
    if (!value.empty() && utils::is_valid_utf8(value) && fs::exists(fs::symlink_status(value, ec))) {
      if (auto found = open_trusted(value)) return found;
    }
  }
  // Only the installation tree of the program itself is searched: the
  // working folder may be one that anybody can write to.
  if (!exe_path.empty()) {
    for (const fs::path& dir : utils::install_tree_candidates(exe_path, BUNDLED_SMARTCTL_DIR)) {
      if (auto found = search_bundled_dir(dir)) return found;
    }
  }
  return smartctl_from_which(limits);
}

std::optional<fs::path> find_smartctl_executable_for_test(const fs::path& exe_path,
                                                          const DiagnosticsLimits& limits) {
  auto found = open_smartctl_executable_for_test(exe_path, limits);
  if (!found) return std::nullopt;
  return found->path;
}

std::optional<fs::path> find_smartctl_executable(const DiagnosticsLimits& limits) {
  return find_smartctl_executable_for_test(process::current_exe_path(), limits);
}

std::vector<DeviceReport> collect_smartctl_reports(const DiagnosticsLimits& limits) {
  std::vector<DeviceReport> reports;
  // Opened once: the scan and every device report run this same file.
  const auto smartctl = open_smartctl_executable_for_test(process::current_exe_path(), limits);
  if (!smartctl) {
    ssd_log().warn("[SMARTctl Diagnostics] smartctl binary not found on host system.");
    return reports;
  }
  ssd_log().info("[SMARTctl Diagnostics] Executing smartctl binary at: {}",
                 utils::quote_debug(smartctl->path.native()));

  auto scanned = run_checked(*smartctl, {"--scan"}, limits.smartctl_run);
  if (!scanned) {
    if (scanned.error().code == ETIMEDOUT) {
      ssd_log().warn("[SMARTctl Diagnostics] smartctl --scan did not finish within {} and was stopped.",
                     limit_text(limits.smartctl_run));
    }
    return reports;
  }
  const std::string scan_text = utils::to_utf8_lossy(scanned->out);
  ssd_log().info("[SMARTctl Diagnostics] smartctl --scan output:\n{}", scan_text);

  for (auto& device : parse_smartctl_scan(scan_text)) {
    auto ran = run_checked(*smartctl, device.report_arguments, limits.smartctl_run);
    if (!ran) {
      if (ran.error().code == ETIMEDOUT) {
        ssd_log().warn("[SMARTctl Diagnostics] smartctl report of {} did not finish within {}; the device is left out.",
                       device.device, limit_text(limits.smartctl_run));
      }
      continue;
    }
    if (utils::trim(ran->out).empty()) continue;
    reports.push_back(DeviceReport{std::move(device.device), std::move(ran->out)});
  }
  return reports;
}

asio::awaitable<void> run_smartctl_diagnostics_for_test(bus::Client client, DiagnosticsLimits limits) {
  log().info("[Elevated Helper] Received trigger.smartctl request. Executing physical disk diagnostic...");
  ssd_log().info("[SMARTctl Diagnostics] Executing physical disk SMARTctl metrics scan...");
  auto collect = [limits] { return write_smartctl_report(collect_smartctl_reports(limits)); };
  std::string report = co_await fenlatch_core::runtime::run_blocking(std::move(collect));
  (void)client.publish(SMARTCTL_REPORT_SUBJECT, report);
  std::optional<bus::Client> writer = client;
  std::string key = SMARTCTL_REPORT_KEY;
  auto stored = co_await fenlatch_core::db::publish_db_write(std::move(writer), std::move(key), std::move(report),
                                                              fenlatch_core::db::DbKind::Telemetry);
  (void)stored;
}

asio::awaitable<void> run_smartctl_diagnostics(bus::Client client) {
  DiagnosticsLimits limits;
  co_await run_smartctl_diagnostics_for_test(std::move(client), limits);
}

std::optional<bus::Subscription> subscribe_smartctl_triggers(const bus::Client& client,
                                                             const asio::any_io_executor& ex) {
  auto sub = client.subscribe(SMARTCTL_TRIGGER_SUBJECT, ex);
  if (!sub) return std::nullopt;
  return std::move(sub).value();
}

asio::awaitable<void> serve_smartctl_triggers(bus::Subscription triggers, bus::Client client,
                                              DiagnosticsLimits limits) {
  while (auto msg = co_await triggers.next()) {
    co_await run_smartctl_diagnostics_for_test(client, limits);
  }
}

}  // namespace rootsmith
