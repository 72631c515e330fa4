#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "fenlatch_core/db_write_publisher.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
using namespace std::chrono_literals;
using fenlatch_test::run_on_runtime;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* KEY = "latest_smartctl_diagnostics";  // 27 bytes
constexpr const char* FALLBACK_LINE =
    "[fenlatch_core::db] [debug] [publish_db_write] NATS client offline or publish unacknowledged. Falling "
    "back to "
    "direct SQLite write for key: ";

std::optional<std::string> stored(db::DbKind kind, const std::string& key) {
  auto conn = db::get_db_connection_for(kind);
  if (!conn) return std::nullopt;
  auto v = db::get_config_val(*conn, key);
  return v ? *v : std::nullopt;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits (bounded) until a flush of the client succeeds (`ok`) or fails at
// once, the way it does while the client is without its server.
asio::awaitable<bool> flush_reaches(const bus::Client& client, bool ok, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool flushed = (co_await client.flush()).ok();
    if (flushed == ok) co_return true;
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await fenlatch_core::runtime::sleep_for(20ms);
  }
}

class DbWritePublisherSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    ASSERT_TRUE(server_.start().ok()) << server_.log();
  }

  fenlatch_test::NatsServer server_;
  fenlatch_test::LogCapture logs_;
};

TEST_F(DbWritePublisherSandbox, WithTheStreamPresentEachWriteIsStoredOnceAndNothingLocally) {
  struct Seen {
    std::string payload;
    std::string msg_id;
  };
  struct Outcome {
    std::vector<Seen> seen;
    std::uint64_t stored = 0;
    std::int64_t before = 0, after = 0;
  };
  auto got = run_on_runtime([&]() -> asio::awaitable<Outcome> {
    auto client = co_await server_.connect();
    auto js = client.jetstream();
    if (!js) throw std::runtime_error(js.error().message);
    bus::StreamConfig stream("DB_WRITER", {"db.write.backup", "db.write.telemetry"});
    if (!(co_await js->get_or_create_stream(std::move(stream)))) throw std::runtime_error("stream");
    bus::ConsumerConfig consumer("db-writer-consumer", 5);
    if (!(co_await js->get_or_create_consumer("DB_WRITER", std::move(consumer))))
      throw std::runtime_error("consumer");

    Outcome out;
    out.before = now_ns();
    for (const char* value : {"[]", ""}) {
      auto st = co_await db::publish_db_write(client, KEY, value, db::DbKind::Telemetry);
      if (!st) throw std::runtime_error(st.error().message);
    }
    out.after = now_ns();
    bus::PullOptions pull_options;
    pull_options.expires = 1s;
    pull_options.heartbeat = 0ms;
    auto pull = co_await js->pull_subscribe("DB_WRITER", "db-writer-consumer", pull_options);
    if (!pull) throw std::runtime_error(pull.error().message);
    for (int i = 0; i < 2; ++i) {
      auto item = co_await pull->next();
      if (!item) throw std::runtime_error("sequence ended");
      if (!*item) throw std::runtime_error(item->error().message);
      auto& m = item->value();
      if (m.subject() != "db.write.telemetry") throw std::runtime_error("wrong subject");
      out.seen.push_back({std::string(m.data()), m.header("Nats-Msg-Id").value_or("")});
    }
    bus::StreamConfig again("DB_WRITER", {});
    out.stored = (co_await js->get_or_create_stream(std::move(again)))->messages;
    co_return out;
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->seen.size(), 2u);
  EXPECT_EQ(got->stored, 2u);
  // 0x12 0x1B, the key, then 0x1A 0x02 "[]"; an empty value is not written.
  EXPECT_EQ(got->seen[0].payload, std::string("\x12\x1b") + KEY + "\x1a\x02[]");
  EXPECT_EQ(got->seen[1].payload, std::string("\x12\x1b") + KEY);
  const std::string prefix = std::string("db-write-") + KEY + "-";
  for (const auto& s : got->seen) {
    ASSERT_EQ(s.msg_id.rfind(prefix, 0), 0u) << s.msg_id;
    const std::string digits = s.msg_id.substr(prefix.size());
    ASSERT_FALSE(digits.empty());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << s.msg_id;
    const auto ns = std::stoll(digits);
    EXPECT_GE(ns, got->before);
    EXPECT_LE(ns, got->after);
  }
  EXPECT_NE(got->seen[0].msg_id, got->seen[1].msg_id);
  EXPECT_FALSE(stored(db::DbKind::Telemetry, KEY).has_value());
  EXPECT_EQ(logs_.text().find(FALLBACK_LINE), std::string::npos) << logs_.text();
}

TEST_F(DbWritePublisherSandbox, WithoutAStreamTheValueIsWrittenDirectlyAtOnce) {
  auto got = run_on_runtime(
      [&]() -> asio::awaitable<std::string> {
        auto client = co_await server_.connect();
        auto st = co_await db::publish_db_write(client, KEY, "[]", db::DbKind::Telemetry);
        co_return st ? std::string("ok") : st.error().message;
      },
      3s);
  ASSERT_TRUE(got.has_value()) << "the missing stream did not lead to the direct write at once";
  EXPECT_EQ(*got, "ok");
  EXPECT_EQ(stored(db::DbKind::Telemetry, KEY), "[]");
  EXPECT_FALSE(stored(db::DbKind::Backup, KEY).has_value());
  EXPECT_NE(logs_.text().find(std::string(FALLBACK_LINE) + KEY), std::string::npos) << logs_.text();
}

TEST_F(DbWritePublisherSandbox, WithoutAClientTheValueIsWrittenAndNeverLogged) {
  auto got = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto st =
        co_await db::publish_db_write(std::nullopt, "session_token", "very-secret-value", db::DbKind::Backup);
    co_return st ? std::string("ok") : st.error().message;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ok");
  EXPECT_EQ(stored(db::DbKind::Backup, "session_token"), "very-secret-value");
  EXPECT_NE(logs_.text().find(std::string(FALLBACK_LINE) + "session_token"), std::string::npos)
      << logs_.text();
  EXPECT_EQ(logs_.text().find("very-secret-value"), std::string::npos) << logs_.text();
}

TEST_F(DbWritePublisherSandbox, NoAcknowledgementWithinFiveSecondsLeadsToTheDirectWrite) {
  // A plain subscriber takes the publication and never answers.
  auto got = run_on_runtime(
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await server_.connect();
        auto silent = client.subscribe("db.write.backup", ex);
        if (!silent || !(co_await client.flush()).ok()) throw std::runtime_error("subscriber");
        auto st = co_await db::publish_db_write(client, "node_id", "n-1", db::DbKind::Backup);
        if (!st) throw std::runtime_error(st.error().message);
        int received = 0;
        for (;;) {
          auto m = co_await (silent->next() || fenlatch_core::runtime::sleep_for(200ms));
          if (m.index() == 1) break;
          ++received;
        }
        co_return received;
      },
      15s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 1);
  EXPECT_EQ(stored(db::DbKind::Backup, "node_id"), "n-1");
  EXPECT_NE(logs_.text().find(std::string(FALLBACK_LINE) + "node_id"), std::string::npos) << logs_.text();
}

TEST_F(DbWritePublisherSandbox, WhileTheBusReconnectsTheCallerWaitsOutTheAckLimitAndTheValueIsWrittenDirectly) {
  struct Outcome {
    std::chrono::steady_clock::duration waited{};
    // The same wait on the system clock, which the bus library keeps its
    // acknowledgement limit on (in whole milliseconds). The two clocks need
    // not run at one rate: on a machine whose system clock is being slewed
    // or stepped, five seconds of one are not five of the other.
    std::chrono::system_clock::duration waited_by_the_system_clock{};
    std::string status;
    std::uint64_t in_stream_after_reconnect = 0;
  };
  auto got = run_on_runtime(
      [&]() -> asio::awaitable<Outcome> {
        auto client = co_await server_.connect();
        auto js = client.jetstream();
        if (!js) throw std::runtime_error(js.error().message);
        bus::StreamConfig stream("DB_WRITER", {"db.write.backup", "db.write.telemetry"});
        if (!(co_await js->get_or_create_stream(std::move(stream)))) throw std::runtime_error("stream");

        auto stop = [this] { server_.stop(); };
        co_await fenlatch_core::runtime::run_blocking(std::move(stop));
        if (!co_await flush_reaches(client, false, 10s))
          throw std::runtime_error("the client never noticed the stopped server");

        Outcome out;
        const auto start = std::chrono::steady_clock::now();
        const auto start_by_the_system_clock = std::chrono::system_clock::now();
        auto st = co_await db::publish_db_write(client, "node_id", "while-away", db::DbKind::Backup);
        out.waited = std::chrono::steady_clock::now() - start;
        out.waited_by_the_system_clock = std::chrono::system_clock::now() - start_by_the_system_clock;
        out.status = st ? std::string("ok") : st.error().message;

        // The server comes back on the same store and the client reconnects.
        auto restart = [this] { return server_.start(); };
        auto started = co_await fenlatch_core::runtime::run_blocking(std::move(restart));
        if (!started) throw std::runtime_error(server_.log());
        if (!co_await flush_reaches(client, true, 20s)) throw std::runtime_error("the client did not reconnect");
        bus::StreamConfig again("DB_WRITER", {});
        auto info = co_await js->get_or_create_stream(std::move(again));
        if (!info) throw std::runtime_error(info.error().message);
        out.in_stream_after_reconnect = info->messages;
        co_return out;
      },
      40s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, "ok");
  // The caller waits for the stream's acknowledgement up to its limit, no
  // longer, then writes the value itself. The limit is kept on the system
  // clock, to the millisecond: its start is read in whole milliseconds.
  EXPECT_GE(got->waited_by_the_system_clock, 5s - 1ms);
  EXPECT_LT(got->waited, 15s);
  EXPECT_EQ(stored(db::DbKind::Backup, "node_id"), "while-away");
  EXPECT_FALSE(stored(db::DbKind::Telemetry, "node_id").has_value());
  EXPECT_NE(logs_.text().find(std::string(FALLBACK_LINE) + "node_id"), std::string::npos) << logs_.text();
  // The client kept the unacknowledged publication for the reconnection: the
  // stream gets the same command once, later, so the database writer writes
  // the same value again, in the order the caller wrote.
  EXPECT_EQ(got->in_stream_after_reconnect, 1u);
}

TEST_F(DbWritePublisherSandbox, AFallbackThatCannotOpenTheDatabaseReportsItsError) {
  std::filesystem::create_directories(db::get_db_path_for(db::DbKind::Telemetry));
  auto got = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto st = co_await db::publish_db_write(std::nullopt, KEY, "[]", db::DbKind::Telemetry);
    co_return st ? std::string("ok") : st.error().message;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, "ok");
  EXPECT_FALSE(got->empty());
}

}  // namespace
