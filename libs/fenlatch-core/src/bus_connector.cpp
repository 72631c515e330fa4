#include "fenlatch_core/bus_connector.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::telemetry {

namespace {

constexpr log::Target CONNECTOR_LOG{"fenlatch_core::telemetry"};
constexpr const char* DEFAULT_NATS_URL = "nats://127.0.0.1:34222";
constexpr auto RETRY_PERIOD = std::chrono::seconds(5);
// One warning per this many failed attempts: every 30 s at the shipped wait.
constexpr std::uint32_t WARN_EVERY = 6;

const char* utf8_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && utils::is_valid_utf8(v) ? v : nullptr;
}

// An empty "NATS_AUTH_TOKEN" still hides "FENLATCH_SECRET_TOKEN": the
// stored token is used then.
std::optional<std::string> token_from_environment() {
  const char* v = utf8_env("NATS_AUTH_TOKEN");
  if (v == nullptr) v = utf8_env("FENLATCH_SECRET_TOKEN");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string stored_token() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return {};
  auto value = db::get_config_val(*conn, "security_token");
  if (!value || !value->has_value()) return {};
  return **value;
}

}  // namespace

std::string find_security_token() {
  if (auto t = token_from_environment()) return std::move(*t);
  return stored_token();
}

asio::awaitable<bus::Client> connect_to_nats_bus_for_test(std::string agent_name, RetryWait wait) {
  const char* env_url = utf8_env("NATS_URL");
  const std::string url = env_url != nullptr ? env_url : DEFAULT_NATS_URL;
  std::uint32_t failures = 0;
  for (;;) {
    std::string token;
    if (auto t = token_from_environment()) {
      token = std::move(*t);
    } else {
      auto read = [] { return find_security_token(); };
      token = co_await runtime::run_blocking(std::move(read));
    }
    bus::ConnectOptions options(url, std::move(token));
    auto client = co_await bus::Client::connect(std::move(options));
    if (client) {
      CONNECTOR_LOG.info("[NATS Bus] Micro-daemon '{}' successfully connected to NATS at {}", agent_name,
                         url);
      co_return std::move(*client);
    }
    ++failures;
    if (failures % WARN_EVERY == 0) {
      CONNECTOR_LOG.warn("[NATS Bus Warning] Micro-daemon '{}' retrying NATS connection on {} ({})",
                         agent_name, url, client.error().message);
    }
    co_await wait(failures);
  }
}

asio::awaitable<bus::Client> connect_to_nats_bus(std::string agent_name) {
  RetryWait wait = [](std::uint32_t) { return runtime::sleep_for(RETRY_PERIOD); };
  co_return co_await connect_to_nats_bus_for_test(std::move(agent_name), std::move(wait));
}

}  // namespace fenlatch_core::telemetry
