#include "smart_forwarder.hpp"

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/supabase_queue.hpp"
#include "fenlatch_core/task.hpp"
#include "log.hpp"
#include "snapshot.hpp"

namespace fleetwatch {

namespace http = fenlatch_core::http;
using json = nlohmann::json;

namespace {

template <class T>
std::string some_or_none(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

asio::awaitable<void> patch_node_disks(http::SharedHttpClient client, CloudCredentials creds, std::string filter,
                                       json body) {
  // A failure is logged and kept in the outbox by the write itself.
  (void)co_await fenlatch_core::supabase_queue::resilient_api_patch(std::move(client), creds.base_url,
                                                                    creds.anon_key, creds.access_token, "node_disks",
                                                                    std::move(filter), std::move(body));
}

}  // namespace

std::vector<DiskReport> read_smartctl_report(std::string_view payload, const std::string& node_id) {
  std::vector<DiskReport> out;
  const json doc = json::parse(payload, nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& element : doc) {
    if (!element.is_object()) continue;
    const auto raw = element.find("raw_smart");
    if (raw == element.end() || !raw->is_string()) continue;
    std::string device;
    if (const auto d = element.find("device"); d != element.end() && d->is_string()) device = d->get<std::string>();

    DiskReport disk;
    disk.metrics = fenlatch_core::telemetry::parse_smart_log_metrics(raw->get_ref<const std::string&>());
    const auto& m = disk.metrics;
    // A temperature alone says nothing about the disk's history.
    if (!m.bytes_read && !m.bytes_written && !m.wear_life_pct) continue;
    disk.drive_id = m.serial_number ? *m.serial_number : m.model ? *m.model : device;

    DiskHistoryRecord& r = disk.record;
    r.node_id = node_id;
    r.bytes_read = m.bytes_read.value_or(0);
    r.bytes_written = m.bytes_written.value_or(0);
    r.serial_number = disk.drive_id;
    r.wear_life_pct = m.wear_life_pct;
    r.temperature_c = m.temperature_c;
    r.unsafe_shutdowns = m.unsafe_shutdowns;
    r.bytes_read_reported = m.bytes_read;
    r.bytes_written_reported = m.bytes_written;
    out.push_back(std::move(disk));
  }
  return out;
}

json node_disks_update(const DiskReport& disk, std::chrono::system_clock::time_point wall_now) {
  const auto& m = disk.metrics;
  json j = json::object();
  j["health"] = m.wear_life_pct && *m.wear_life_pct < 11 ? "Warning" : "Optimal";
  j["last_smart_scan"] = rfc3339_utc(wall_now);
  j["serial_number"] = disk.drive_id;
  j["temperature_c"] = m.temperature_c ? json(*m.temperature_c) : json(nullptr);
  j["wear_life_pct"] = m.wear_life_pct ? json(*m.wear_life_pct) : json(nullptr);
  return j;
}

asio::awaitable<void> forward_smartctl_diagnostics(fenlatch_core::bus::Client client,
                                                   std::shared_ptr<SharedState> shared) {
  auto ex = co_await asio::this_coro::executor;
  auto sub = client.subscribe(fenlatch_core::subjects::SMARTCTL_REPORT, ex);
  if (!sub) co_return;
  for (;;) {
    auto msg = co_await sub->next();
    if (!msg) co_return;
    const std::string node_id = shared->node_id.get();
    if (node_id.empty()) continue;
    for (const DiskReport& disk : read_smartctl_report(msg->data(), node_id)) {
      const auto& m = disk.metrics;
      if (auto sent = client.publish(fenlatch_core::subjects::DISK_HISTORY, disk.record.encode()); !sent) {
        log().error("[SMARTctl Forwarder] Failed to publish disk history for '{}': {}", disk.drive_id,
                    sent.error().message);
      } else {
        log().info("[SMARTctl Forwarder] \U0001F4E6 Published physical SMART telemetry history for drive '{}' "
                   "(Read: {} B, Written: {} B, Temp: {}\u00B0C, Wear: {}%)",
                   disk.drive_id, some_or_none(m.bytes_read), some_or_none(m.bytes_written),
                   some_or_none(m.temperature_c), some_or_none(m.wear_life_pct));
      }
      const CloudCredentials creds = shared->credentials.get();
      if (!creds.complete()) continue;
      // Each update has a client of its own and runs beside the forwarding,
      // so a slow cloud never holds up the next report.
      auto made = http::HttpClient::create();
      if (!made) {
        log().error("[SMARTctl Forwarder] Could not create the HTTP client: {}", made.error().message);
        continue;
      }
      fenlatch_core::runtime::spawn_task(
          ex, "node_disks update",
          patch_node_disks(*made, creds, fenlatch_core::supabase::eq_filter("node_id", node_id),
                           node_disks_update(disk, std::chrono::system_clock::now())));
    }
  }
}

}  // namespace fleetwatch
