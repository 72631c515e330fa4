#include "control.hpp"

#include <cerrno>
#include <utility>

#include "fenlatch_core/bus_connector.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_publisher.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "limit_text.hpp"
#include "log.hpp"

namespace rootsmith {

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace process = fenlatch_core::process;
namespace runtime = fenlatch_core::runtime;
using fenlatch_core::control::ControlRequest;
using fenlatch_core::control::ControlResponse;

namespace {

ControlResponse reply(bool success, std::string status, std::string message) {
  ControlResponse r;
  r.success = success;
  r.status = std::move(status);
  r.message = std::move(message);
  return r;
}

// One key of the status line, read on a connection of its own. A database
// that cannot be opened or read, or a key never stored, gives the default
// without a word: a fresh installation has none of these keys, and the
// status request is asked for often.
std::string status_value(std::string_view key, const char* fallback) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return fallback;
  auto value = db::get_config_val(*conn, key);
  if (!value || !*value) return fallback;
  return std::move(**value);
}

std::string status_line(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto seconds = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // A stored value is used as it is, also when empty.
  const std::string network = status_value("network_status", "online");
  const std::string storage = status_value("storage_status", "online");
  const std::string session = status_value("session_status", "active");
  return network + ":" + storage + ":" + session + ":" + std::to_string(seconds);
}

std::int64_t count_rows(db::Connection& conn, const char* sql) {
  auto st = conn.prepare(sql);
  if (!st) return 0;
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->column_int64(0);
}

asio::awaitable<void> store_session(bus::Client client, const ControlRequest& request) {
  const std::string session = request.session_token.value_or("");
  const std::string refresh = request.refresh_token.value_or("");
  const std::pair<const char*, const std::string*> writes[] = {
      {"session_token", &session},
      {"tidemark_session_token", &session},
      {"refresh_token", &refresh},
      {"tidemark_refresh_token", &refresh},
  };
  for (const auto& [key, value] : writes) {
    std::optional<bus::Client> writer = client;
    std::string k = key;
    std::string v = *value;
    // Neither the bus nor the direct write reports back to the app.
    auto stored = co_await db::publish_db_write(std::move(writer), std::move(k), std::move(v), db::DbKind::Backup);
    (void)stored;
  }
}

}  // namespace

std::optional<std::int64_t> count_offline_queue_rows(db::Connection* conn) {
  if (conn == nullptr) return std::nullopt;
  return count_rows(*conn, "SELECT COUNT(*) FROM offline_mutation_queue") +
         count_rows(*conn, "SELECT COUNT(*) FROM offline_telemetry_queue");
}

ControlResponse execute_system_command(const std::string& program, const std::vector<std::string>& arguments,
                                       std::chrono::milliseconds limit) {
  process::SpawnOptions run;
  run.argv.push_back(program);
  run.argv.insert(run.argv.end(), arguments.begin(), arguments.end());
  auto ran = process::run_capture(run, limit);
  if (!ran && ran.error().code == ETIMEDOUT) {
    ControlResponse r = reply(false, "error", "Stopped " + program + " after the time limit");
    r.error = "The program did not finish within " + limit_text(limit) + " and was killed with its process group";
    r.stats = nlohmann::ordered_json{{"code", -1}, {"stderr", ""}, {"stdout", ""}};
    return r;
  }
  if (!ran) {
    ControlResponse r = reply(false, "error", "Failed to execute " + program);
    const int err = ran.error().code;
    r.error = err != 0 ? fenlatch_core::os_error_text(err) : ran.error().message;
    return r;
  }
  const int code = ran->status.exited ? ran->status.code : -1;
  std::string err_text = fenlatch_core::utils::to_utf8_lossy(ran->err);
  ControlResponse r;
  r.stats = nlohmann::ordered_json{
      {"code", code}, {"stderr", err_text}, {"stdout", fenlatch_core::utils::to_utf8_lossy(ran->out)}};
  if (ran->status.success()) {
    r.success = true;
    r.status = "ok";
  } else {
    r.success = false;
    r.status = "error";
    r.error = std::move(err_text);
  }
  return r;
}

asio::awaitable<ControlResponse> handle_elevated_control_command(ControlRequest request,
                                                                 std::chrono::steady_clock::time_point started,
                                                                 bus::Client client, ControlLimits limits) {
  log().info("Handling GUI Control Command: '{}'", request.command);
  const std::string& command = request.command;
  if (command == "ping") co_return reply(true, "pong", "Elevated Helper Online");
  if (command == "status" || command == "get_status") {
    auto line = [started] { return status_line(started); };
    std::string message = co_await runtime::run_blocking(std::move(line));
    co_return reply(true, "Active (Elevated Helper Online)", std::move(message));
  }
  if (command == "update_session") {
    co_await store_session(client, request);
    co_return reply(true, "updated", "Session credentials updated");
  }
  if (command == "get_offline_queue_size") {
    auto count = [] {
      auto conn = db::get_db_connection_for(db::DbKind::Backup);
      return count_offline_queue_rows(conn ? &*conn : nullptr);
    };
    const std::optional<std::int64_t> rows = co_await runtime::run_blocking(std::move(count));
    co_return ControlResponse::ok_message(std::to_string(rows.value_or(0)));
  }
  if (command == "execute_system") {
    auto run = [program = request.system_command.value_or(""),
                arguments = request.system_args.value_or(std::vector<std::string>{}), limit = limits.execute_system] {
      return execute_system_command(program, arguments, limit);
    };
    co_return co_await runtime::run_blocking(std::move(run));
  }
  if (command == "shutdown") {
    fenlatch_core::control::schedule_delayed_exit();
    co_return reply(true, "shutting_down", "Daemon shutting down");
  }
  ControlResponse unknown = reply(false, "error", "Unknown command");
  unknown.error = "Unknown command";
  co_return unknown;
}

asio::awaitable<ControlResponse> answer_control_payload(std::string payload,
                                                        std::chrono::steady_clock::time_point started,
                                                        bus::Client client, ControlLimits limits) {
  auto request = fenlatch_core::control::read_control_request(payload);
  if (!request) co_return ControlResponse::failure("Bad Request Payload: " + request.error().message);
  // Looked up for every request, as the bus connector looks it up, so that a
  // token changed by the watchdog takes effect without a restart.
  auto find = [] { return fenlatch_core::telemetry::find_security_token(); };
  const std::string expected = co_await runtime::run_blocking(std::move(find));
  if (expected.empty() || !fenlatch_core::control::tokens_match(request->token, expected)) {
    co_return ControlResponse::failure("Unauthorized: Invalid security token");
  }
  co_return co_await handle_elevated_control_command(std::move(*request), started, std::move(client), limits);
}

std::optional<bus::Subscription> subscribe_gui_control(const bus::Client& client, const asio::any_io_executor& ex) {
  log().info("Subscribing to GUI control channel on NATS subject 'daemon.elevated.control'...");
  auto sub = client.queue_subscribe(CONTROL_SUBJECT, CONTROL_QUEUE_GROUP, ex);
  if (!sub) {
    log().error("Failed to subscribe to daemon.elevated.control: {}", sub.error().message);
    return std::nullopt;
  }
  return std::move(sub).value();
}

asio::awaitable<void> serve_gui_control(bus::Subscription requests, bus::Client client,
                                        std::chrono::steady_clock::time_point started, ControlLimits limits) {
  while (auto msg = co_await requests.next()) {
    std::string payload(msg->data());
    const ControlResponse answer = co_await answer_control_payload(std::move(payload), started, client, limits);
    if (msg->reply().empty()) continue;
    // A reply that cannot be sent changes nothing: the command has run.
    (void)client.respond(*msg, fenlatch_core::control::write_control_response(answer));
  }
}

}  // namespace rootsmith
