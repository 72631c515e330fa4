#include "telemetry_loop.hpp"

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/db_write_publisher.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/supabase_queue.hpp"
#include "fenlatch_core/task.hpp"
#include "frame.hpp"
#include "log.hpp"

namespace fleetwatch {

namespace bus = fenlatch_core::bus;
namespace governor = fenlatch_core::governor;
namespace http = fenlatch_core::http;
using governor::OperationalMode;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

json optional_json(const auto& v) { return v ? json(*v) : json(nullptr); }

json node_row_update(const NodeTelemetrySnapshot& s, std::chrono::system_clock::time_point wall_now) {
  json j = json::object();
  j["hostname"] = s.hostname;
  j["display_name"] = s.display_name;
  j["agent_version"] = s.agent_version;
  j["status"] = "online";
  j["last_seen_at"] = rfc3339_utc(wall_now);
  j["is_plugged_in"] = optional_json(s.is_plugged_in);
  j["battery_level_pct"] = optional_json(s.battery_level_pct);
  j["power_source_state"] = optional_json(s.power_source_state);
  return j;
}

json health_snapshot(const NodeTelemetrySnapshot& s) {
  const json all = snapshot_json_value(s);
  json j = json::object();
  for (const char* key : {"node_id", "cpu_usage_pct", "ram_used_bytes", "ram_total_bytes", "disk_used_bytes",
                          "disk_total_bytes", "disk_read_bytes_sec", "disk_write_bytes_sec", "net_recv_bytes_sec",
                          "net_sent_bytes_sec", "temperature_c", "uptime_seconds", "is_plugged_in",
                          "battery_level_pct", "power_source_state"}) {
    j[key] = all.at(key);
  }
  return j;
}

json emergency_record(const Sample& sample, std::chrono::system_clock::time_point wall_now) {
  const auto& s = sample.snapshot;
  json j = json::object();
  j["timestamp"] = rfc3339_utc(wall_now);
  j["mode"] = "EMERGENCY_FORENSICS";
  j["cpu_usage_pct"] = finite_or_null(s.cpu_usage_pct);
  j["ram_usage_pct"] = finite_or_null(sample.ram_usage_pct);
  j["temperature_c"] = finite_or_null(s.temperature_c);
  j["is_plugged_in"] = optional_json(s.is_plugged_in);
  j["battery_level_pct"] = optional_json(s.battery_level_pct);
  j["telemetry"] = snapshot_json_value(s);
  return j;
}

asio::awaitable<void> push_node_health_snapshot(http::SharedHttpClient client, CloudCredentials creds,
                                                json snapshot, std::shared_ptr<std::atomic<int>> in_flight) {
  struct Done {
    std::atomic<int>& count;
    ~Done() { --count; }
  } done{*in_flight};
  auto sent = co_await fenlatch_core::supabase_queue::resilient_api_insert(
      std::move(client), creds.base_url, creds.anon_key, creds.access_token, "node_health_snapshots",
      std::move(snapshot));
  if (sent) {
    log().debug("[Telemetry Cloud Push Success] Pushed snapshot successfully!");
  } else {
    log().error("[Telemetry Cloud Push Failed] Error inserting node_health_snapshots: {}", sent.error().message);
  }
}

bool elapsed_at_least(std::chrono::steady_clock::duration d, std::uint64_t secs) {
  return d >= std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

}  // namespace

LoopClock LoopClock::real() {
  return LoopClock{[] { return std::chrono::steady_clock::now(); }, [] { return std::chrono::system_clock::now(); },
                   [](std::chrono::steady_clock::duration d) { return fenlatch_core::runtime::sleep_for(d); }};
}

TelemetryLoop::TelemetryLoop(LoopParts parts)
    : parts_(std::move(parts)),
      sampler_(*parts_.reader, parts_.facts, parts_.started, parts_.clock.now()) {
  if (!parts_.power) {
    parts_.power = [] { return fenlatch_core::power::get_system_power_status_async(); };
  }
  if (!parts_.read_config) {
    parts_.read_config = [hostname = parts_.facts.hostname]() -> asio::awaitable<PassConfig> {
      auto read = [&hostname] { return read_pass_config(hostname); };
      co_return co_await fenlatch_core::runtime::run_blocking(std::move(read));
    };
  }
  parts_.reader->refresh_cpu();
}

asio::awaitable<void> TelemetryLoop::start() {
  co_await parts_.clock.sleep(500ms);
  const auto now = parts_.clock.now();
  last_push_ = now;
  last_eco_write_ = now;
  // The first pass with a node id asks for SMART diagnostics at once.
  last_smart_trigger_ = now - 1h;
}

asio::awaitable<void> TelemetryLoop::run() {
  co_await start();
  for (;;) {
    const auto period = co_await run_pass();
    co_await parts_.clock.sleep(period);
  }
}

http::SharedHttpClient TelemetryLoop::http() {
  if (!http_ && !http_failed_) {
    http::ClientOptions options;
    options.time_limit = parts_.cloud_time_limit;
    auto made = http::HttpClient::create(options);
    if (made) {
      http_ = *made;
    } else {
      // Cloud work waits for the next pass.
      http_failed_ = true;
      log().error("[Telemetry] Could not create the HTTP client: {}", made.error().message);
    }
  }
  return http_;
}

asio::awaitable<std::chrono::milliseconds> TelemetryLoop::run_pass() {
  sampler_.refresh_head();
  // Connections are not kept from one pass to the next.
  http_.reset();
  http_failed_ = false;

  PassConfig config = co_await parts_.read_config();
  if (!config.node_id.empty() && !is_usable_node_id(config.node_id)) {
    if (warned_node_id_ != config.node_id) {
      warned_node_id_ = config.node_id;
      log().warn("[Telemetry Config] Node ID {} cannot name a bus subject or bucket key; no telemetry is sent "
                 "until it is corrected.",
                 fenlatch_core::utils::quote_debug(config.node_id));
    }
    config.node_id.clear();
  }
  if (!config.node_id.empty()) {
    parts_.shared->node_id.set(config.node_id);
    parts_.shared->credentials.set(config.cloud);
  }

  if (pass_counter_ % 10 == 0 && config.cloud.complete()) {
    if (auto client = http()) {
      CloudCredentials creds = config.cloud;
      co_await fetch_transport_settings(std::move(client), std::move(creds), settings_, parts_.shared->governor);
    }
  }

  if (!config.node_id.empty()) co_await send_record(config);

  if (!config.node_id.empty()) {
    const auto now = parts_.clock.now();
    if (now - last_smart_trigger_ >= 60s) {
      last_smart_trigger_ = now;
      if (parts_.client.publish(fenlatch_core::subjects::SMARTCTL_TRIGGER, "{}")) {
        log().debug("[Telemetry RMM] Dispatched 'trigger.smartctl' to rootsmith");
      }
    }
  }

  co_return parts_.shared->governor.with([](governor::TelemetryGovernor& g) {
    return g.sampling_interval(g.current_mode());
  });
}

asio::awaitable<void> TelemetryLoop::send_record(const PassConfig& config) {
  auto& shared = *parts_.shared;
  const RecordIdentity who{config.node_id, config.tenant_id, config.display_name};
  EngineUptimes uptimes = shared.uptimes.get();
  const fenlatch_core::power::PowerStatus power = co_await parts_.power();
  const auto now = parts_.clock.now();
  const auto wall_now = parts_.clock.wall_now();
  const Sample sample = sampler_.sample(who, now, wall_now, std::move(uptimes), power);
  const NodeTelemetrySnapshot& snap = sample.snapshot;

  const governor::ModeEvaluation eval = shared.governor.with([&](governor::TelemetryGovernor& g) {
    return g.evaluate_mode(power.is_plugged_in, power.battery_level_pct, snap.temperature_c, sample.ram_usage_pct,
                           snap.cpu_usage_pct);
  });
  if (eval.changed) {
    log().info("[Telemetry Governor] \u26A1 Operational profile transitioned to: {}", governor::mode_label(eval.mode));
  }
  log().debug("[Telemetry] Node: {}, CPU: {:.1f}%, RAM: {}/{} bytes", snap.node_id, snap.cpu_usage_pct,
              snap.ram_used_bytes, snap.ram_total_bytes);
  const std::string frame = encode_telemetry_frame(snap);

  std::string key = config.node_id;
  std::string value = frame;
  auto put = co_await parts_.bucket.put(std::move(key), std::move(value));
  if (!put) log().error("Failed to put telemetry to NATS KV: {}", put.error().message);

  if (settings_.use_jetstream) {
    if (auto sent = parts_.client.publish(fenlatch_core::subjects::NODE_FRAME_PREFIX + config.node_id, frame); !sent) {
      log().error("Failed to publish telemetry to NATS subject: {}", sent.error().message);
    }
  }

  // On battery the database hears of the machine once a minute, unless the
  // mode has just changed.
  if (!(eval.mode == OperationalMode::BatteryEco && now - last_eco_write_ < 60s && !eval.changed)) {
    last_eco_write_ = now;
    std::optional<bus::Client> client = parts_.client;
    // Falls back to writing the database itself; its only error is that
    // write failing, which it has already logged.
    std::string text = snapshot_json_text(snap);
    (void)co_await fenlatch_core::db::publish_db_write(std::move(client), "latest_telemetry", std::move(text),
                                                       fenlatch_core::db::DbKind::Telemetry);
  }

  if (eval.mode == OperationalMode::EmergencyForensics) {
    const json record = emergency_record(sample, wall_now);
    // The flight record logs its own failures.
    shared.governor.with([&](governor::TelemetryGovernor& g) { (void)g.flush_emergency_flight_record(record); });
  }

  ++pass_counter_;
  const auto since_push = now - last_push_;
  const bool due = eval.mode == OperationalMode::EmergencyForensics || !pushed_once_ ||
                   (!settings_.use_jetstream && settings_.fallback_enabled &&
                    elapsed_at_least(since_push, settings_.http_polling_interval)) ||
                   elapsed_at_least(since_push, settings_.telemetry_interval) || eval.changed;
  if (!due) co_return;
  last_push_ = now;
  const CloudCredentials& cloud = config.cloud;
  if (!cloud.complete()) {
    log().error("[Telemetry Cloud Push Skip] URL empty={}, Key empty={}, Token empty={}", cloud.base_url.empty(),
                cloud.anon_key.empty(), cloud.access_token.empty());
    co_return;
  }
  auto client = http();
  if (!client) co_return;
  log().debug("[Telemetry Cloud Push] Pushing live node health snapshot for node {}...", config.node_id);
  // A failed update is logged and kept in the outbox by the write itself.
  std::string filter = fenlatch_core::supabase::eq_filter("id", config.node_id);
  json update = node_row_update(snap, wall_now);
  (void)co_await fenlatch_core::supabase_queue::resilient_api_patch(client, cloud.base_url, cloud.anon_key,
                                                                    cloud.access_token, "backup_nodes",
                                                                    std::move(filter), std::move(update));
  pushed_once_ = true;
  auto ex = co_await asio::this_coro::executor;
  ++*pushes_in_flight_;
  fenlatch_core::runtime::spawn_task(
      ex, "health snapshot push", push_node_health_snapshot(client, cloud, health_snapshot(snap), pushes_in_flight_));
}

}  // namespace fleetwatch
