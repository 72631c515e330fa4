// The elevated control channel's pieces that need a short time limit or a
// database of their own: served in-process over a real nats-server.
#include "control.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/support.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
using namespace std::chrono_literals;

TEST(OfflineQueueCount, AddsBothOutboxesAndCountsAnUnreadableOneAsZero) {
  struct Case {
    const char* name;
    std::string sql;  // run on a fresh database before counting
    std::optional<std::int64_t> count;
  } cases[] = {
      {"empty", "", 0},
      {"two mutations, no telemetry",
       "INSERT INTO offline_mutation_queue (method, table_name, payload) VALUES ('PATCH','t','{}'),('POST','t','{}')", 2},
      {"both tables",
       "INSERT INTO offline_mutation_queue (method, table_name, payload) VALUES ('PATCH','t','{}');"
       "INSERT INTO offline_telemetry_queue (method, table_name, payload) VALUES ('POST','t','{}'),('POST','t','{}')",
       3},
      {"a table that cannot be read counts 0",
       "INSERT INTO offline_mutation_queue (method, table_name, payload) VALUES ('PATCH','t','{}');"
       "DROP TABLE offline_telemetry_queue",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::TempDir dir;
    auto conn = db::open_db_at(dir / "backup.db");
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    if (!c.sql.empty()) {
      ASSERT_TRUE(conn->exec(c.sql).ok());
    }
    EXPECT_EQ(rootsmith::count_offline_queue_rows(&*conn), c.count);
  }
  EXPECT_EQ(rootsmith::count_offline_queue_rows(nullptr), std::nullopt);
}

// A program that never ends is killed with everything it started when the
// limit passes, and the channel goes on to the next request.
TEST(ElevatedControlLimit, AHungProgramIsKilledWithItsGroupAndTheChannelAnswersTheNextRequest) {
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  fenlatch_test::ScopedEnv token("NATS_AUTH_TOKEN", nats.token().c_str());
  fenlatch_test::TempDir dir;
  const auto pid_file = dir / "sleeper.pid";

  fenlatch_core::runtime::Runtime rt(2);
  std::thread runner([&] { rt.run(); });
  std::promise<void> serving;
  asio::co_spawn(
      asio::make_strand(rt.executor()),
      [&]() -> asio::awaitable<void> {
        bus::Client client = co_await nats.connect();
        auto ex = co_await asio::this_coro::executor;
        auto requests = rootsmith::subscribe_gui_control(client, ex);
        if (!requests) throw std::runtime_error("no subscription");
        (void)co_await client.flush();
        serving.set_value();
        rootsmith::ControlLimits limits;
        // Long enough for a loaded machine to start the shell, far below its sleep.
        limits.execute_system = 3s;
        co_await rootsmith::serve_gui_control(std::move(*requests), client, std::chrono::steady_clock::now(), limits);
      },
      asio::detached);
  serving.get_future().wait();

  fenlatch_test::BusPeer app(nats);
  const std::string prefix = R"({"token":")" + nats.token() + R"(",)";
  const auto started = std::chrono::steady_clock::now();
  const auto reply = app.request(
      rootsmith::CONTROL_SUBJECT,
      prefix + R"("command":"execute_system","system_command":"sh","system_args":["-c","sleep 120 & echo $! > )" +
          pid_file.string() + R"(; wait"]})",
      30s);
  EXPECT_EQ(reply,
            R"({"success":false,"status":"error","message":"Stopped sh after the time limit",)"
            R"("error":"The program did not finish within 3 s and was killed with its process group",)"
            R"("stats":{"code":-1,"stderr":"","stdout":""}})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  const std::string pid_text = fenlatch_test::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the shell never started its child";
  const pid_t sleeper = std::stoi(pid_text);
  // Reaped by whoever adopted it once killed.
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return ::kill(sleeper, 0) != 0; }, 5s)) << "the program's child survived";

  EXPECT_EQ(app.request(rootsmith::CONTROL_SUBJECT, prefix + R"("command":"ping"})"),
            R"({"success":true,"status":"pong","message":"Elevated Helper Online"})");
  rt.stop();
  runner.join();
}
