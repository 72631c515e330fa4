#include <gtest/gtest.h>

#include "fenlatch_core/bus_connector.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/support.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace tel = fenlatch_core::telemetry;
using fenlatch_test::ScopedEnv;
using namespace std::chrono_literals;
using fenlatch_test::occurrences;

namespace {

void store_token(const char* token) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  if (token == nullptr) {
    ASSERT_TRUE(conn->exec("DELETE FROM local_config WHERE key = 'security_token'").ok());
  } else {
    ASSERT_TRUE(db::set_config_val(*conn, "security_token", token).ok());
  }
}

constexpr const char* INFO_LINE =
    "[fenlatch_core::telemetry] [info] [NATS Bus] Micro-daemon 'Telemetry Service' successfully connected to "
    "NATS "
    "at nats://127.0.0.1:34222";
constexpr const char* WARN_PREFIX =
    "[fenlatch_core::telemetry] [warning] [NATS Bus Warning] Micro-daemon 'Telemetry Service' retrying NATS "
    "connection on nats://127.0.0.1:34222 (";

TEST(BusConnectorSandbox, WaitsForALateServerWarningOnEverySixthFailure) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer server;  // not started yet
  ScopedEnv url("NATS_URL", nullptr);
  ScopedEnv token("NATS_AUTH_TOKEN", server.token().c_str());
  fenlatch_test::LogCapture logs;

  std::map<std::uint32_t, std::size_t> warnings_after;  // failures so far -> warnings so far
  tel::RetryWait wait = [&](std::uint32_t failures) -> asio::awaitable<void> {
    warnings_after[failures] = occurrences(logs.text(), WARN_PREFIX);
    if (failures == 13) {
      auto start = [&] { return server.start().ok(); };
      if (!co_await fenlatch_core::runtime::run_blocking(std::move(start)))
        throw std::runtime_error(server.log());
    }
  };
  auto got = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto client = co_await tel::connect_to_nats_bus_for_test("Telemetry Service", wait);
    co_return client.publish("after.connect", "x").ok();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  ASSERT_EQ(warnings_after.size(), 13u) << "the connection stood only after a different number of attempts";
  for (std::uint32_t f = 1; f <= 13; ++f) EXPECT_EQ(warnings_after[f], f / 6) << "after failure " << f;
  const std::string text = logs.text();
  EXPECT_EQ(occurrences(text, WARN_PREFIX), 2u) << text;
  EXPECT_EQ(occurrences(text, INFO_LINE), 1u) << text;
  // The warning carries the client's reason, never the token.
  const auto warn = text.find(WARN_PREFIX);
  ASSERT_NE(warn, std::string::npos);
  const std::string warn_line = text.substr(warn, text.find('\n', warn) - warn);
  EXPECT_GT(warn_line.size(), std::string(WARN_PREFIX).size() + 1) << warn_line;
  EXPECT_EQ(warn_line.back(), ')') << warn_line;
  EXPECT_EQ(text.find(server.token()), std::string::npos) << text;
}

TEST(BusConnectorSandbox, TokenComesFromTheEnvironmentElseTheStoredSetting) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer server(fenlatch_test::NatsServer::Options{"tok-right"});
  ASSERT_TRUE(server.start().ok()) << server.log();
  struct Case {
    const char* name;
    const char* nats_auth_token;
    const char* secret_token;
    const char* stored;
  };
  const Case cases[] = {
      {"NATS_AUTH_TOKEN first", "tok-right", "tok-wrong", "tok-wrong"},
      {"FENLATCH_SECRET_TOKEN when NATS_AUTH_TOKEN is unset", nullptr, "tok-right", "tok-wrong"},
      {"an empty NATS_AUTH_TOKEN skips FENLATCH_SECRET_TOKEN", "", "tok-wrong", "tok-right"},
      {"an empty FENLATCH_SECRET_TOKEN leads to the stored one", nullptr, "", "tok-right"},
      {"the stored token when neither variable is set", nullptr, nullptr, "tok-right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv a("NATS_AUTH_TOKEN", c.nats_auth_token);
    ScopedEnv b("FENLATCH_SECRET_TOKEN", c.secret_token);
    store_token(c.stored);
    std::uint32_t failures = 0;
    tel::RetryWait wait = [&](std::uint32_t f) -> asio::awaitable<void> {
      failures = f;
      throw std::runtime_error("refused");
      co_return;
    };
    auto got = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
      auto client = co_await tel::connect_to_nats_bus_for_test("Telemetry Service", wait);
      co_return client.valid();
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(failures, 0u);
  }
}

TEST(BusConnectorSandbox, ARefusedTokenIsRetriedWithTheOneStoredMeanwhile) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer server(fenlatch_test::NatsServer::Options{"tok-right"});
  ASSERT_TRUE(server.start().ok()) << server.log();
  ScopedEnv a("NATS_AUTH_TOKEN", nullptr);
  ScopedEnv b("FENLATCH_SECRET_TOKEN", nullptr);
  store_token("tok-wrong");
  std::uint32_t failures = 0;
  tel::RetryWait wait = [&](std::uint32_t f) -> asio::awaitable<void> {
    failures = f;
    store_token("tok-right");
    co_return;
  };
  auto got = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto client = co_await tel::connect_to_nats_bus_for_test("Telemetry Service", wait);
    co_return client.valid();
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(failures, 1u);
}

TEST(BusConnectorSandbox, WithoutAnyTokenItConnectsWithoutOne) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer server(fenlatch_test::NatsServer::Options{""});
  ASSERT_TRUE(server.start().ok()) << server.log();
  ScopedEnv a("NATS_AUTH_TOKEN", nullptr);
  ScopedEnv b("FENLATCH_SECRET_TOKEN", nullptr);
  ASSERT_FALSE(std::filesystem::exists(db::get_db_path_for(db::DbKind::Backup)));
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<bool> {
        tel::RetryWait wait = [](std::uint32_t) -> asio::awaitable<void> {
          throw std::runtime_error("refused");
          co_return;
        };
        auto client = co_await tel::connect_to_nats_bus_for_test("Telemetry Service", std::move(wait));
        co_return client.valid();
      },
      10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

}  // namespace
