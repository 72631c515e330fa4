// The real ledgerkeep program against a real nats-server and the real
// databases at their fixed paths, observed from outside: bus, files, exit.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <thread>

#include "db_writer.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/consumer_churn.hpp"
#include "fenlatch_test/file_mode.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/planted_file.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "write_commands.hpp"

namespace bus = fenlatch_core::bus;
namespace db = fenlatch_core::db;
namespace proc = fenlatch_core::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// ledgerkeep as the watchdog starts it, its output collected.
std::unique_ptr<fenlatch_test::ProgramRun> start_ledgerkeep(const std::string& url, const std::string& token) {
  proc::SpawnOptions o;
  o.argv = {fenlatch_test::program_path("ledgerkeep").string(), "--service"};
  o.env_overrides = {{"NATS_URL", url}, {"NATS_AUTH_TOKEN", token}, {"NO_COLOR", "1"}};
  auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
  EXPECT_TRUE(run->ok()) << run->error();
  return run;
}

std::string config_cmd(const std::string& key, const std::string& value, int op = 0) {
  return db::DbWriteCommand{op, key, value, "", ""}.encode();
}

struct Ledgerkeep : ::testing::Test {
  fenlatch_test::NatsServer nats;

  std::optional<fenlatch_test::BusPeer> peer;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    auto st = nats.start();
    ASSERT_TRUE(st.ok()) << st.error().message << "\n" << nats.log();
    peer.emplace(nats);
  }

  std::unique_ptr<fenlatch_test::ProgramRun> start() { return start_ledgerkeep(nats.url(), nats.token()); }

  bus::ConnectOptions connect_options() const {
    bus::ConnectOptions o;
    o.url = nats.url();
    o.token = nats.token();
    return o;
  }

  // Publishes each (subject, payload) through JetStream, waiting for each
  // ack; with `create_stream` first makes the stream as ledgerkeep would.
  // Yields the first failure's text, empty when all went through.
  std::string publish_all(const std::vector<std::pair<std::string, std::string>>& msgs, bool create_stream = false) {
    if (create_stream) {
      auto made = peer->ensure_stream(ledgerkeep::db_writer_stream_config());
      if (!made.ok()) return "stream: " + made.error().message;
    }
    for (const auto& [subject, payload] : msgs) {
      auto ack = peer->publish_to_stream(subject, payload);
      if (!ack.ok()) return "publish: " + ack.error().message;
    }
    return std::string();
  }

  // The database writer's consumer as the server holds it.
  fenlatch_core::Result<bus::ConsumerInfo> consumer_info() {
    return peer->consumer_info(ledgerkeep::STREAM_NAME, ledgerkeep::CONSUMER_NAME);
  }

  // Messages of the consumer not yet delivered or not yet acknowledged; -1
  // when the server could not tell.
  std::int64_t unsettled() {
    auto info = consumer_info();
    if (!info.ok()) return -1;
    return static_cast<std::int64_t>(info->pending) + info->ack_pending;
  }

  static std::optional<std::string> config(db::DbKind kind, const std::string& key) {
    auto c = db::get_db_connection_for(kind);
    if (!c.ok()) return std::nullopt;
    auto v = db::get_config_val(*c, key);
    return v.ok() ? *v : std::nullopt;
  }

  static bool wait_config(db::DbKind kind, const std::string& key, const std::string& value,
                          std::chrono::milliseconds limit = 20s) {
    return fenlatch_test::wait_until([&] { return config(kind, key) == value; }, limit, 20ms);
  }

  static std::optional<std::string> location_status(db::DbKind kind, const std::string& path) {
    auto c = db::get_db_connection_for(kind);
    if (!c.ok()) return std::nullopt;
    auto st = c->prepare("SELECT status FROM backup_locations WHERE path = ?1");
    if (!st.ok() || !st->bind_text(1, path).ok()) return std::nullopt;
    auto row = st->step();
    if (!row.ok() || !*row) return std::nullopt;
    return st->column_bytes(0);
  }
};

}  // namespace

TEST_F(Ledgerkeep, EachOperationLandsInTheDatabaseItsSubjectNames) {
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("=== fenLatch Local Database Writer Started (JetStream + Protobuf) ==="));
  ASSERT_TRUE(prog->wait_for_text("[NATS Bus] Micro-daemon 'Database Writer' successfully connected to NATS at"))
      << prog->output();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests"));
  ASSERT_EQ(publish_all({
      {"db.write.backup", config_cmd("session_token", "tok-1")},
      {"db.write.telemetry", config_cmd("latest_telemetry", "{\"cpu\":1}")},
      {"db.write.backup", db::DbWriteCommand{1, "", "", "/Users/a/Docs", ""}.encode()},
      {"db.write.backup", db::DbWriteCommand{1, "", "", "/Users/a/Old", ""}.encode()},
      {"db.write.backup", db::DbWriteCommand{2, "", "", "/Users/a/Old", ""}.encode()},
      {"db.write.telemetry", db::DbWriteCommand{3, "vault_key", "vault-v", "", ""}.encode()},
  }), "");
  EXPECT_TRUE(wait_config(db::DbKind::Telemetry, "vault_key", "vault-v")) << prog->output();
  EXPECT_EQ(config(db::DbKind::Backup, "session_token"), "tok-1");
  EXPECT_FALSE(config(db::DbKind::Telemetry, "session_token").has_value());
  EXPECT_EQ(config(db::DbKind::Telemetry, "latest_telemetry"), "{\"cpu\":1}");
  EXPECT_FALSE(config(db::DbKind::Backup, "vault_key").has_value());
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return location_status(db::DbKind::Backup, "/Users/a/Old") == "archived"; }));
  EXPECT_EQ(location_status(db::DbKind::Backup, "/Users/a/Docs"), "active");
  EXPECT_TRUE(prog->wait_for_text("Successfully executed op LocationRemove for key/path '/Users/a/Old' in Backup database."));
  EXPECT_TRUE(prog->wait_for_text("Successfully executed op VaultUpdate for key/path 'vault_key' in Telemetry database."));
}

TEST_F(Ledgerkeep, MalformedPayloadsAreDeadLetteredAndTheConsumerGoesOn) {
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests"));
  struct Bad {
    std::string payload, error;
  } bad[] = {
      {std::string("\x08\x80", 2), "failed to decode Protobuf message: DbWriteCommand.op_type: invalid varint"},
      {std::string("\x0a\x01x", 3),
       "failed to decode Protobuf message: DbWriteCommand.op_type: invalid wire type: LengthDelimited (expected Varint)"},
      {std::string("\x12\x02\xc3\x28", 4),
       "failed to decode Protobuf message: DbWriteCommand.key: invalid string value: data is not UTF-8 encoded"},
  };
  auto letters = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    auto opts = connect_options();
    auto client = co_await bus::Client::connect(std::move(opts));
    if (!client.ok()) co_return got;
    auto ex = co_await asio::this_coro::executor;
    auto sub = client->subscribe("db.write.dlq", ex);
    if (!sub.ok()) co_return got;
    (void)co_await client->flush();
    auto js = client->jetstream();
    const bus::Headers no_headers;
    for (const auto& b : bad) (void)co_await js->publish("db.write.backup", b.payload, no_headers, 5s);
    // The empty payload is a valid, all-default command and lands.
    (void)co_await js->publish("db.write.telemetry", "", no_headers, 5s);
    const std::string after = config_cmd("after", "still-consuming");
    (void)co_await js->publish("db.write.backup", after, no_headers, 5s);
    for (std::size_t i = 0; i < std::size(bad); ++i) {
      auto m = co_await sub->next();
      if (!m) break;
      got.emplace_back(m->data());
    }
    co_return got;
  }, 30s);
  ASSERT_TRUE(letters.has_value());
  ASSERT_EQ(letters->size(), std::size(bad)) << prog->output();
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    auto j = nlohmann::json::parse((*letters)[i]);
    EXPECT_EQ(j["error"], "Protobuf decode error: " + bad[i].error);
    EXPECT_EQ(j["subject"], "db.write.backup");
    EXPECT_NE(prog->output().find("Failed to decode protobuf payload: " + bad[i].error +
                                  ". Publishing to DLQ and acknowledging."),
              std::string::npos);
  }
  EXPECT_TRUE(wait_config(db::DbKind::Backup, "after", "still-consuming")) << prog->output();
  EXPECT_EQ(config(db::DbKind::Telemetry, ""), std::optional<std::string>(""));
}

TEST_F(Ledgerkeep, BacklogSentWhileDownIsAppliedInOrder) {
  std::vector<std::pair<std::string, std::string>> backlog;
  for (int i = 1; i <= 300; ++i) backlog.emplace_back("db.write.backup", config_cmd("counter", std::to_string(i)));
  backlog.emplace_back("db.write.backup", config_cmd("last", "done"));
  ASSERT_EQ(publish_all(backlog, /*create_stream=*/true), "");

  auto prog = start();
  ASSERT_TRUE(wait_config(db::DbKind::Backup, "last", "done", 30s)) << prog->output();
  EXPECT_EQ(config(db::DbKind::Backup, "counter"), "300");
  // Applied in stream order: every value's success line follows the previous one.
  const std::string out = prog->output();
  std::size_t pos = 0;
  for (int i = 1; i <= 300; ++i) {
    pos = out.find("Successfully executed op ConfigKv for key/path 'counter' in Backup database.", pos);
    ASSERT_NE(pos, std::string::npos) << "write " << i << " missing";
    ++pos;
  }
}

// The watchdog replaces a bus server that died: killed, and started again
// on the same port and store. The new server knows nothing of the pull
// request ledgerkeep had standing at the old one; ledgerkeep asks again as
// soon as it is back, so a write sent meanwhile is applied then, not when
// that lost request would have expired (30 s after it was sent).
TEST_F(Ledgerkeep, AWriteSentWhileTheBusServerIsReplacedIsAppliedOnceLedgerkeepIsBack) {
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests", 30s)) << prog->output();
  // Its first request stands at the server.
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] {
        auto info = consumer_info();
        return info.ok() && info->num_waiting > 0;
      },
      20s, 20ms))
      << prog->output();
  peer.reset();
  nats.stop();
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  const auto restarted = std::chrono::steady_clock::now();
  peer.emplace(nats);
  ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("after_restart", "applied")}}), "");
  // Back within one reconnect attempt (2 s apart), and the write applied at
  // once: far inside the lost request's expiry.
  EXPECT_TRUE(wait_config(db::DbKind::Backup, "after_restart", "applied", 10s)) << prog->output();
  RecordProperty("applied_after_restart_ms", static_cast<int>(fenlatch_test::ms_since(restarted).count()));
  prog->signal(SIGTERM);
  EXPECT_TRUE(prog->wait_exit().has_value());
}

// A write the bus server handed out and never saw acknowledged before it went
// away (the delivery never reached ledgerkeep: here a request standing ahead
// of ledgerkeep's took it and never answers). Killed or stopped in order and
// started again on the same store, the server holds the delivery as
// unacknowledged and would hand the write out again only at the end of its
// acknowledgement wait (30 s); ledgerkeep applies it within 5 s of the
// server's return. A server that comes back without its store has lost the
// write with its stream and consumer: ledgerkeep makes both again within
// seconds, so that a write sent 5 s after the server's return is taken and
// applied within 5 s of being sent.
class LedgerkeepAfterServerLoss : public Ledgerkeep,
                                  public ::testing::WithParamInterface<fenlatch_test::ServerLoss> {};

TEST_P(LedgerkeepAfterServerLoss, AWriteIsAppliedWithinFiveSecondsOfTheServersReturn) {
  const fenlatch_test::ServerLoss loss = GetParam();
  ASSERT_TRUE(peer->ensure_stream(ledgerkeep::db_writer_stream_config()).ok());
  ASSERT_TRUE(peer->ensure_consumer(ledgerkeep::STREAM_NAME, ledgerkeep::db_writer_consumer_config()).ok());
  auto waiting = [&](std::int64_t n) {
    auto info = consumer_info();
    return info.ok() && info->num_waiting >= n;
  };
  fenlatch_test::RequestAhead ahead(nats, ledgerkeep::STREAM_NAME, ledgerkeep::CONSUMER_NAME);
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(1); }, 10s, 10ms));
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests", 30s)) << prog->output();
  // ledgerkeep's own request stands behind the first.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(2); }, 20s, 10ms)) << prog->output();
  const std::string write = config_cmd("handed_out", "before the loss");
  ASSERT_EQ(publish_all({{"db.write.backup", write}}), "");
  ASSERT_EQ(ahead.taken(), write) << "the request ahead of ledgerkeep's did not take the write";
  // Written to the store, as a server killed now has it.
  ASSERT_TRUE(ahead.stored("handed_out"));

  ahead.close();
  peer.reset();
  ASSERT_TRUE(nats.replace(loss).ok()) << nats.log();
  auto restarted = std::chrono::steady_clock::now();
  peer.emplace(nats);
  std::string key = "handed_out";
  std::string value = "before the loss";
  if (loss == fenlatch_test::ServerLoss::StoreLost) {
    // Sent once ledgerkeep has had 5 s: its stream must stand by then.
    std::this_thread::sleep_until(restarted + 5s);
    key = "after_loss";
    value = "sent 5 s after the return";
    ASSERT_EQ(publish_all({{"db.write.backup", config_cmd(key, value)}}), "") << prog->output();
    restarted = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(wait_config(db::DbKind::Backup, key, value, 5s)) << prog->output();
  RecordProperty("applied_after_restart_ms", static_cast<int>(fenlatch_test::ms_since(restarted).count()));
  prog->signal(SIGTERM);
  EXPECT_TRUE(prog->wait_exit().has_value());
}

INSTANTIATE_TEST_SUITE_P(, LedgerkeepAfterServerLoss,
                         ::testing::Values(fenlatch_test::ServerLoss::Killed,
                                           fenlatch_test::ServerLoss::StoppedInOrder,
                                           fenlatch_test::ServerLoss::StoreLost),
                         [](const ::testing::TestParamInfo<fenlatch_test::ServerLoss>& info) {
                           return fenlatch_test::loss_name(info.param);
                         });

namespace {

// Success lines of `key` in the order they were printed, as the values
// they carried are not in the line: how often each key was applied.
std::size_t applied_count(const std::string& out, const std::string& key, const char* database = "Backup") {
  return fenlatch_test::occurrences(out, "Successfully executed op ConfigKv for key/path '" + key + "' in " +
                                             database + " database.");
}

}  // namespace

// A statement that really fails for one message of a fetched batch (a
// trigger raising for one key, in each of SQLite's three ways): the message
// is undone alone, retried in place and dead-lettered; every other message
// is applied and acknowledged exactly once, in order.
TEST_F(Ledgerkeep, FailingMessageOfAFetchedBatchIsUndoneAloneRetriedAndDeadLettered) {
  struct Case {
    const char* raise;  // what the trigger does to the statement and its transaction
  } cases[] = {{"ABORT"}, {"FAIL"}, {"ROLLBACK"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raise);
    const std::string p = std::string(c.raise) + "_";
    {
      // The trigger first writes a marker row, so that a statement kept half
      // done would show.
      ASSERT_TRUE(db::get_db_connection_for(db::DbKind::Backup)
                      ->exec("DROP TRIGGER IF EXISTS refuse_poison;"
                             "CREATE TRIGGER refuse_poison AFTER INSERT ON local_config WHEN NEW.key = '" + p +
                             "poison' BEGIN INSERT INTO local_config VALUES ('" + p +
                             "marker', 'x'); SELECT RAISE(" + c.raise + ", 'poison refused'); END;")
                      .ok());
    }
    // Published while ledgerkeep is down, so that they are fetched together.
    std::vector<std::pair<std::string, std::string>> backlog;
    for (int i = 1; i <= 5; ++i) backlog.emplace_back("db.write.backup", config_cmd(p + "seq", std::to_string(i)));
    backlog.emplace_back("db.write.telemetry", config_cmd(p + "other_db", "before"));
    backlog.emplace_back("db.write.backup", config_cmd(p + "poison", "refused"));
    for (int i = 6; i <= 10; ++i) backlog.emplace_back("db.write.backup", config_cmd(p + "seq", std::to_string(i)));
    backlog.emplace_back("db.write.backup", config_cmd(p + "last", "done"));
    ASSERT_EQ(publish_all(backlog, /*create_stream=*/true), "");

    std::unique_ptr<fenlatch_test::ProgramRun> prog;
    auto letter = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<std::string> {
      auto opts = connect_options();
      auto client = co_await bus::Client::connect(std::move(opts));
      if (!client.ok()) co_return "connect failed";
      auto sub = client->subscribe("db.write.dlq", co_await asio::this_coro::executor);
      if (!sub.ok()) co_return "subscribe failed";
      (void)co_await client->flush();
      prog = start();
      auto m = co_await sub->next();
      co_return m ? std::string(m->data()) : "no dead letter";
    }, 60s);
    ASSERT_TRUE(letter.has_value()) << (prog ? prog->output() : "");
    EXPECT_EQ(*letter, "{\"error\":\"Database write failed: poison refused\",\"subject\":\"db.write.backup\"}");
    ASSERT_TRUE(wait_config(db::DbKind::Backup, p + "last", "done")) << prog->output();

    EXPECT_EQ(config(db::DbKind::Backup, p + "seq"), "10");
    EXPECT_EQ(config(db::DbKind::Telemetry, p + "other_db"), "before");
    EXPECT_FALSE(config(db::DbKind::Backup, p + "poison").has_value());
    EXPECT_FALSE(config(db::DbKind::Backup, p + "marker").has_value()) << "a failed statement was kept half done";
    const std::string out = prog->output();
    for (int attempt = 1; attempt < ledgerkeep::MAX_WRITE_ATTEMPTS; ++attempt) {
      EXPECT_EQ(fenlatch_test::occurrences(out, "Failed to write op ConfigKv to Backup: poison refused. Retrying (" +
                                                    std::to_string(attempt) + "/5)..."),
                1u)
          << out;
    }
    EXPECT_EQ(fenlatch_test::occurrences(
                  out, "Failed to write op ConfigKv to Backup: poison refused. Publishing to DLQ and acknowledging."),
              1u);
    // In order: the writes before the failing one, its attempts, the writes
    // behind it.
    const auto dead = out.find("Publishing to DLQ and acknowledging.");
    const auto first_retry = out.find("Retrying (1/5)");
    EXPECT_LT(out.rfind("'" + p + "other_db'", first_retry), first_retry);
    EXPECT_NE(out.find("'" + p + "last'", dead), std::string::npos);
    // A transaction rolled back as a whole by the trigger has its writes
    // applied again before anything is acknowledged; otherwise each write
    // lands once. The other database's transaction was committed: its write
    // is found applied already when the group is gone through again.
    const bool whole = std::string(c.raise) == "ROLLBACK";
    EXPECT_EQ(applied_count(out, p + "seq"), whole ? 15u : 10u) << out;
    EXPECT_EQ(applied_count(out, p + "other_db", "Telemetry"), 1u);
    EXPECT_EQ(
        fenlatch_test::occurrences(out, "Skipped op ConfigKv for key/path '" + p +
                                            "other_db' in Telemetry database: this write or a later one "
                                            "was applied already."),
        whole ? 1u : 0u);
    EXPECT_EQ(applied_count(out, p + "last"), 1u);

    // Everything was acknowledged, nothing is waiting to come back.
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return unsettled() == 0; }, 10s, 100ms));
    prog->signal(SIGTERM);
    ASSERT_TRUE(prog->wait_exit().has_value());
  }
}

// A message held up by a locked database keeps the messages fetched behind it
// from being handed out again while it is retried: a second reader of the
// consumer, pulling after their acknowledgement wait has run out, gets none.
TEST_F(Ledgerkeep, MessagesBehindAHeldUpWriteStayInProgress) {
  std::vector<std::pair<std::string, std::string>> backlog;
  for (int i = 1; i <= 3; ++i) backlog.emplace_back("db.write.backup", config_cmd("seq", std::to_string(i)));
  backlog.emplace_back("db.write.telemetry", config_cmd("held", "up"));
  for (int i = 4; i <= 6; ++i) backlog.emplace_back("db.write.backup", config_cmd("seq", std::to_string(i)));
  backlog.emplace_back("db.write.backup", config_cmd("last", "done"));
  ASSERT_EQ(publish_all(backlog, /*create_stream=*/true), "");
  // Longer than one attempt on a locked database (the 5 s busy timeout),
  // shorter than two.
  constexpr auto ACK_WAIT = 7s;
  auto made = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    auto opts = connect_options();
    auto client = co_await bus::Client::connect(std::move(opts));
    if (!client.ok()) co_return false;
    auto js = client->jetstream();
    if (!js.ok()) co_return false;
    auto config = ledgerkeep::db_writer_consumer_config();
    config.ack_wait = ACK_WAIT;
    auto info = co_await js->get_or_create_consumer(ledgerkeep::STREAM_NAME, std::move(config));
    co_return info.ok();
  });
  ASSERT_TRUE(made.has_value() && *made);

  // Another program holds the telemetry database's write lock.
  auto locker = db::get_db_connection_for(db::DbKind::Telemetry);
  ASSERT_TRUE(locker.ok());
  ASSERT_TRUE(locker->exec("BEGIN IMMEDIATE").ok());
  auto prog = start();
  ASSERT_TRUE(
      prog->wait_for_text("Failed to write op ConfigKv to Telemetry: database is locked. Retrying (2/5)...", 30s))
      << prog->output();
  // The messages were fetched about two busy timeouts ago.
  auto stolen = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto opts = connect_options();
    auto client = co_await bus::Client::connect(std::move(opts));
    if (!client.ok()) co_return "connect failed";
    auto js = client->jetstream();
    if (!js.ok()) co_return "jetstream failed";
    bus::PullOptions pull;
    pull.batch = 10;
    pull.expires = 1s;
    pull.heartbeat = 0ms;
    auto reader = co_await js->pull_subscribe(ledgerkeep::STREAM_NAME, ledgerkeep::CONSUMER_NAME, pull);
    if (!reader.ok()) co_return "pull subscribe failed";
    auto first = co_await (reader->next() || fenlatch_core::runtime::sleep_for(1500ms));
    if (first.index() == 1) co_return std::string();
    auto& got = std::get<0>(first);
    if (!got || !got->ok()) co_return std::string();
    co_return "handed out again: " + std::string(got->value().data());
  });
  ASSERT_TRUE(stolen.has_value());
  EXPECT_EQ(*stolen, "") << prog->output();
  ASSERT_TRUE(locker->exec("ROLLBACK").ok());

  ASSERT_TRUE(wait_config(db::DbKind::Backup, "last", "done")) << prog->output();
  EXPECT_EQ(config(db::DbKind::Backup, "seq"), "6");
  EXPECT_EQ(config(db::DbKind::Telemetry, "held"), "up");
  const std::string out = prog->output();
  EXPECT_EQ(applied_count(out, "seq"), 6u) << out;
  EXPECT_EQ(applied_count(out, "held", "Telemetry"), 1u);
  EXPECT_EQ(applied_count(out, "last"), 1u);
  // The writes behind the held-up one came after it.
  EXPECT_LT(out.find("'held'"), out.rfind("'seq'"));
  EXPECT_GT(out.find("'held'"), out.find("'seq'"));
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return unsettled() == 0; }, 10s, 100ms));
}

// The desktop app holds the Backup database's write lock (or an exclusive
// transaction) longer than all the attempts a failing write gets: the write
// waits for it rather than being dropped, kept in progress, and is applied
// once, once the app lets go.
TEST_F(Ledgerkeep, AWriteThatMeetsTheAppsLongTransactionIsAppliedOnceAfterIt) {
  for (const char* begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
    SCOPED_TRACE(begin);
    const std::string key = std::string("held_") + (begin[6] == 'I' ? "immediate" : "exclusive");
    auto prog = start();
    ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests", 30s)) << prog->output();
    auto app = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(app.ok()) << app.error().message;
    ASSERT_TRUE(app->exec(begin).ok());
    ASSERT_EQ(publish_all({{"db.write.backup", config_cmd(key, "applied once")}}), "");
    // Past the attempts that a write refused for any other reason gets.
    ASSERT_TRUE(prog->wait_for_text("Another writer still holds the database; retrying until it lets go", 60s))
        << prog->output();
    ASSERT_TRUE(app->exec("ROLLBACK").ok());
    ASSERT_TRUE(wait_config(db::DbKind::Backup, key, "applied once", 60s)) << prog->output();
    ASSERT_TRUE(fenlatch_test::wait_until([&] { return unsettled() == 0; }, 30s, 100ms)) << prog->output();

    // Acknowledged only now, and so gone from the work queue: nothing is
    // left that a consumer made anew could hand out again.
    auto stream = peer->stream_info(ledgerkeep::STREAM_NAME);
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream->messages, 0u);
    const std::string out = prog->output();
    EXPECT_EQ(applied_count(out, key), 1u) << out;
    EXPECT_EQ(out.find("Publishing to DLQ"), std::string::npos) << out;
    EXPECT_EQ(config(db::DbKind::Backup, key), "applied once");
  }
}

TEST_F(Ledgerkeep, StopsWithCheckpointOnSigtermAndOnShutdownRequest) {
  for (const bool by_bus : {false, true}) {
    SCOPED_TRACE(by_bus ? "system.shutdown_request" : "SIGTERM");
    auto prog = start();
    ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests"));
    const std::string value = by_bus ? "bus" : "sigterm";
    ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("stop_case", value)},
                           {"db.write.telemetry", config_cmd("t", value)}}),
              "");
    ASSERT_TRUE(wait_config(db::DbKind::Telemetry, "t", value));
    ASSERT_TRUE(wait_config(db::DbKind::Backup, "stop_case", value));
    if (by_bus) {
      auto sent = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
        auto opts = connect_options();
        auto client = co_await bus::Client::connect(std::move(opts));
        if (!client.ok()) co_return false;
        if (!client->publish("system.shutdown_request", "").ok()) co_return false;
        co_return (co_await client->flush()).ok();
      });
      ASSERT_TRUE(sent.has_value() && *sent);
    } else {
      prog->signal(SIGTERM);
    }
    auto st = prog->wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->success()) << st->describe() << "\n" << prog->output();
    const std::string out = prog->output();
    EXPECT_NE(out.find(by_bus ? "[Shutdown Handler] Received NATS system shutdown request. Exiting Database Writer cleanly..."
                              : "[Shutdown Handler] Received OS SIGTERM signal. Exiting Database Writer cleanly..."),
              std::string::npos)
        << out;
    const auto a = out.find("[Database Writer] Checkpointing SQLite WAL buffers before shutdown...");
    const auto b = out.find("[Database Writer] SQLite WAL checkpoint complete.");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);

    // The database files alone (without their write-ahead logs) hold the writes.
    for (auto kind : {db::DbKind::Backup, db::DbKind::Telemetry}) {
      const fs::path copy = fs::path("/tmp") / (std::string("copy-") + db::db_file_name(kind));
      fs::copy_file(db::get_db_path_for(kind), copy, fs::copy_options::overwrite_existing);
      auto c = db::Connection::open(copy, SQLITE_OPEN_READONLY);
      ASSERT_TRUE(c.ok());
      auto v = db::get_config_val(*c, kind == db::DbKind::Backup ? "stop_case" : "t");
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->value_or("<missing>"), value) << db::db_kind_name(kind);
      fs::remove(copy);
    }
  }
}

TEST_F(Ledgerkeep, KilledMidStreamThenRestartedEndsWithEveryFinalValue) {
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests"));
  std::vector<std::pair<std::string, std::string>> writes;
  constexpr int kWrites = 3000;
  for (int i = 1; i <= kWrites; ++i) writes.emplace_back("db.write.backup", config_cmd("k" + std::to_string(i % 7), std::to_string(i)));
  std::thread killer([&] {
    // Kill as soon as part of the stream has been applied.
    fenlatch_test::wait_until([&] { return config(db::DbKind::Backup, "k3").has_value(); }, 30s, 5ms);
    prog->kill();
  });
  const std::string published = publish_all(writes);
  killer.join();
  ASSERT_EQ(published, "");
  prog.reset();

  auto again = start();
  // The last write of key k is the largest i <= kWrites with i % 7 == k.
  auto final_value = [&](int k) { return std::to_string(kWrites - ((kWrites - k) % 7 + 7) % 7); };
  auto all_final = [&] {
    for (int k = 0; k < 7; ++k) {
      if (config(db::DbKind::Backup, "k" + std::to_string(k)) != final_value(k)) return false;
    }
    return true;
  };
  EXPECT_TRUE(fenlatch_test::wait_until(all_final, 60s, 20ms)) << again->output();
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(config(db::DbKind::Backup, "k" + std::to_string(k)).value_or("<none>"), final_value(k)) << "k" << k;
  }
  // Nothing is left waiting for a late redelivery that could still bring an
  // older value back over a final one.
  EXPECT_TRUE(fenlatch_test::wait_until([&] { return unsettled() == 0; }, 10s, 100ms));
}

TEST_F(Ledgerkeep, UnopenableDatabaseStopsTheStartAndKeepsWritesForTheNext) {
  ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("kept", "yes")}}, /*create_stream=*/true), "");
  fs::create_directories(db::PRIMARY_DB_DIR);
  const fs::path bad = db::get_db_path_for(db::DbKind::Telemetry);
  fenlatch_test::write_file(bad, std::string(8192, 'x'));
  {
    auto prog = start();
    auto st = prog->wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->success());
    EXPECT_NE(prog->output().find("Failed to open Telemetry database on startup"), std::string::npos)
        << prog->output();
  }
  fs::remove(bad);
  auto prog = start();
  EXPECT_TRUE(wait_config(db::DbKind::Backup, "kept", "yes")) << prog->output();
}

// A link at the Backup database's place (someone who may write in the
// folder, or above it, may put one there) is refused: the start stops with a
// line naming the link, and what it names keeps its mode and content and
// gets no companions. A hard link has the owner of the file it names, so
// only its number of names gives it away; it must stand on the file's own
// volume, here the one of /Library.
TEST_F(Ledgerkeep, LinkAtTheDatabaseNameIsRefusedAndWhatItNamesIsLeftAlone) {
  const fs::path name = fs::path(db::PRIMARY_DB_DIR) / db::db_file_name(db::DbKind::Backup);
  const fs::path above = fs::path(db::PRIMARY_DB_DIR).parent_path();  // "/Library/Application Support"
  enum class Plant { SymlinkAtName, HardLinkAtName, SymlinkAbove };
  struct Case {
    const char* what;
    Plant plant;
    std::optional<std::string> content;  // nothing: the link names no file
    std::string refused;                 // the log line's end after "Refusing <name>: "
  };
  const Case cases[] = {
      {"a file with content", Plant::SymlinkAtName, std::string("root's own text\n"),
       name.string() + " is a symbolic link"},
      {"an empty file", Plant::SymlinkAtName, std::string(), name.string() + " is a symbolic link"},
      {"a missing file", Plant::SymlinkAtName, std::nullopt, name.string() + " is a symbolic link"},
      {"a hard link to a file of root's with content", Plant::HardLinkAtName, std::string("root's own text\n"),
       name.string() + " has 2 names (a hard link)"},
      {"a hard link to an empty file of root's", Plant::HardLinkAtName, std::string(),
       name.string() + " has 2 names (a hard link)"},
      {"a link at a folder above the database folder", Plant::SymlinkAbove, std::nullopt,
       above.string() + " is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(db::PRIMARY_DB_DIR);
    fs::remove_all(above);
    fs::remove_all("/Library/named");
    fs::create_directories("/Library/named");
    ASSERT_EQ(::chmod("/Library/named", 0755), 0);
    const fs::path target = "/Library/named/target";
    if (c.content) {
      fenlatch_test::write_file(target, *c.content);
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    }
    switch (c.plant) {
      case Plant::SymlinkAtName:
        fs::create_directories(db::PRIMARY_DB_DIR);
        fs::create_symlink(target, name);
        break;
      case Plant::HardLinkAtName:
        fs::create_directories(db::PRIMARY_DB_DIR);
        ASSERT_EQ(::link(target.c_str(), name.c_str()), 0) << std::strerror(errno);
        break;
      case Plant::SymlinkAbove:
        fs::create_directory_symlink("/Library/named", above);
        break;
    }

    auto prog = start();
    auto st = prog->wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->success());
    EXPECT_NE(prog->output().find("Failed to open Backup database on startup"), std::string::npos) << prog->output();
    EXPECT_NE(prog->output().find("[Tidemark DB] Refusing " + name.string() + ": " + c.refused), std::string::npos)
        << prog->output();

    switch (c.plant) {
      case Plant::SymlinkAtName:
        EXPECT_TRUE(fs::is_symlink(name));
        break;
      case Plant::HardLinkAtName:
        EXPECT_EQ(fs::hard_link_count(target), 2u);
        break;
      case Plant::SymlinkAbove:
        EXPECT_TRUE(fs::is_symlink(above));
        break;
    }
    EXPECT_EQ(fenlatch_test::mode_of("/Library/named"), 0755u);
    if (c.content) {
      EXPECT_EQ(fenlatch_test::read_file(target), *c.content);
      EXPECT_EQ(fenlatch_test::mode_of(target), 0644u);
    }
    // Nothing was made where a link leads: no companions, no folder.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator("/Library/named")) found.push_back(e.path().filename().string());
    EXPECT_EQ(found, c.content ? std::vector<std::string>{"target"} : std::vector<std::string>{});
    for (const char* ext : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(name.string() + ext))) << ext;
    }
  }
  fs::remove_all(above);
}

// Anything but a plain file at a companion's name of an existing Telemetry
// database ("-wal", "-shm", "-journal": a pipe, a socket, a device, a
// folder) stops the start at once with lines naming it, as a database that
// cannot be opened does, and leaves the writes in the stream and the plant
// as it is; a pipe there never holds the start.
TEST_F(Ledgerkeep, AnythingButAPlainFileAtACompanionStopsTheStartAtOnceWithALine) {
  ASSERT_EQ(publish_all({{"db.write.telemetry", config_cmd("kept", "yes")}}, /*create_stream=*/true), "");
  const fs::path file = db::get_db_path_for(db::DbKind::Telemetry);
  for (const char* ext : {"-wal", "-shm", "-journal"}) {
    const fs::path at = file.string() + ext;
    for (const fenlatch_test::PlantedKind& kind : fenlatch_test::planted_kinds_but_links()) {
      SCOPED_TRACE(std::string(kind.what) + " at " + at.string());
      fs::remove_all(db::PRIMARY_DB_DIR);
      fenlatch_test::set_config(db::DbKind::Telemetry, "made", "before");
      ASSERT_FALSE(fs::exists(fs::symlink_status(at)));
      ASSERT_NO_FATAL_FAILURE(fenlatch_test::plant(kind.kind, at, fs::path()));
      auto prog = start();
      auto st = prog->wait_exit();
      if (!st && kind.kind == fenlatch_test::Planted::Pipe) fenlatch_test::release_pipe_waiters(at);
      ASSERT_TRUE(st.has_value()) << "still running: " << prog->output();
      EXPECT_FALSE(st->success());
      EXPECT_NE(prog->output().find("Failed to open Telemetry database on startup"), std::string::npos)
          << prog->output();
      EXPECT_NE(prog->output().find("[Tidemark DB] Refusing " + file.string() + ": " + at.string() + " " + kind.said),
                std::string::npos)
          << prog->output();
      fenlatch_test::expect_still_planted(kind.kind, at);
    }
  }
  fs::remove_all(db::PRIMARY_DB_DIR);
  auto prog = start();
  EXPECT_TRUE(wait_config(db::DbKind::Telemetry, "kept", "yes")) << prog->output();
}

// The desktop app, another member of the databases' folder's group, made
// both databases and holds them open, so that each file and its "-wal" and
// "-shm" are its own: the start opens them, writes from the bus land in
// both, and the app reads them.
TEST_F(Ledgerkeep, DatabasesTheDesktopAppMadeAndHoldsAreOpenedAndWritten) {
  fenlatch_test::DesktopApp app("made_by", "app");
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests")) << prog->output();
  ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("from_bus", "backup")},
                         {"db.write.telemetry", config_cmd("from_bus", "telemetry")}}),
            "");
  EXPECT_TRUE(wait_config(db::DbKind::Backup, "from_bus", "backup")) << prog->output();
  EXPECT_TRUE(wait_config(db::DbKind::Telemetry, "from_bus", "telemetry")) << prog->output();
  EXPECT_EQ(app.read(db::DbKind::Backup, "from_bus").value_or("<none>"), "backup");
  EXPECT_EQ(app.read(db::DbKind::Telemetry, "from_bus").value_or("<none>"), "telemetry");
  EXPECT_EQ(config(db::DbKind::Backup, "made_by").value_or("<none>"), "app");
  EXPECT_EQ(prog->output().find("Refusing"), std::string::npos) << prog->output();
}

// A consumer that an earlier run left with unacknowledged deliveries, on a
// stream that keeps acknowledged messages (limits retention): it is made anew
// with its own settings, from the first unacknowledged write on.
TEST_F(Ledgerkeep, ConsumerLeftByACrashIsRecreatedWithItsOwnSettingsFromItsFirstUnacknowledgedWrite) {
  constexpr auto kOwnAckWait = std::chrono::milliseconds(10min);
  constexpr std::int64_t kOwnMaxDeliver = 9;
  auto left = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto opts = connect_options();
    auto client = co_await bus::Client::connect(std::move(opts));
    if (!client.ok()) co_return "connect: " + client.error().message;
    auto js = client->jetstream();
    if (!js.ok()) co_return "jetstream: " + js.error().message;
    auto stream_config = ledgerkeep::db_writer_stream_config();
    stream_config.retention = bus::Retention::Limits;
    if (auto s = co_await js->get_or_create_stream(std::move(stream_config)); !s.ok())
      co_return "stream: " + s.error().message;
    bus::ConsumerConfig own(ledgerkeep::CONSUMER_NAME, kOwnMaxDeliver);
    own.ack_wait = kOwnAckWait;
    if (auto c = co_await js->get_or_create_consumer(ledgerkeep::STREAM_NAME, std::move(own)); !c.ok())
      co_return "consumer: " + c.error().message;
    const bus::Headers no_headers;
    const std::vector<std::string> writes = {config_cmd("applied_before", "again"), config_cmd("n", "2"),
                                             config_cmd("n", "3"), config_cmd("n", "4")};
    for (const auto& w : writes) {
      if (auto ack = co_await js->publish("db.write.backup", w, no_headers, 5s); !ack.ok())
        co_return "publish: " + ack.error().message;
    }
    // The earlier run: applied and acknowledged the first write, took the
    // next two and died before acknowledging them.
    auto messages = co_await js->pull_subscribe(ledgerkeep::STREAM_NAME, ledgerkeep::CONSUMER_NAME);
    if (!messages.ok()) co_return "pull: " + messages.error().message;
    for (int i = 1; i <= 3; ++i) {
      auto m = co_await messages->next();
      if (!m || !m->ok()) co_return "delivery " + std::to_string(i) + " missing";
      if (i == 1 && !(*m)->ack().ok()) co_return "ack failed";
    }
    if (!(co_await client->flush()).ok()) co_return "flush failed";
    for (int tries = 0; tries < 200; ++tries) {
      auto info = co_await js->consumer_info(ledgerkeep::STREAM_NAME, ledgerkeep::CONSUMER_NAME);
      if (!info.ok()) co_return "info: " + info.error().message;
      if (info->ack_floor_stream == 1 && info->ack_pending > 0) co_return std::string();
      co_await fenlatch_core::runtime::sleep_for(10ms);
    }
    co_return "the first acknowledgement never showed";
  });
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(*left, "");

  auto prog = start();
  // Without the consumer made anew, the unacknowledged writes would only come
  // back after ten minutes.
  ASSERT_TRUE(wait_config(db::DbKind::Backup, "n", "4")) << prog->output();
  EXPECT_EQ(config(db::DbKind::Backup, "applied_before"), std::nullopt) << "an acknowledged write came again";
  EXPECT_NE(prog->output().find("recreating it from stream sequence 2 so that they are applied first, in order."),
            std::string::npos)
      << prog->output();
  auto info = consumer_info();
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->max_deliver, kOwnMaxDeliver);
  EXPECT_EQ(info->ack_wait, kOwnAckWait);
}

TEST_F(Ledgerkeep, AWriteIsAppliedPromptlyAfterTheServerAnsweredAPullsExpiryLate) {
  ASSERT_EQ(publish_all({}, /*create_stream=*/true), "");
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests")) << prog->output();
  auto waiting = [&](std::int64_t n) {
    auto info = consumer_info();
    return info.ok() && info->num_waiting >= n;
  };
  // The writer's first pull request stands at the server, with nothing to
  // deliver until it expires.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return waiting(1); }, 10s, 10ms));
  const auto first_pull = std::chrono::steady_clock::now();
  // The server stops for a second across that expiry and answers it late.
  std::this_thread::sleep_until(first_pull + bus::PullOptions{}.expires - 400ms);
  {
    fenlatch_test::ServerPause pause(nats);
    std::this_thread::sleep_for(1s);
  }
  // With the late answer taken for a newer request's, two requests wait.
  (void)fenlatch_test::wait_until([&] { return waiting(2); }, 1s, 10ms);

  const auto published = std::chrono::steady_clock::now();
  ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("prompt", "applied")}}), "");
  ASSERT_TRUE(wait_config(db::DbKind::Backup, "prompt", "applied", 5s)) << prog->output();
  const auto delay = fenlatch_test::ms_since(published);
  RecordProperty("delay_ms", static_cast<int>(delay.count()));
  // Applied within a second of its publish, and not one request expiry later.
  EXPECT_LT(delay, 1s) << prog->output();
}

namespace {

// How the write the server forgot comes back after a newer one was applied.
struct ForgottenAck {
  const char* name;
  // The consumer's acknowledgement wait. Longer than a held-up attempt (the
  // 5 s busy timeout) and the server's replacement together, so that the
  // forgotten write is not handed out again before the newer write landed.
  std::chrono::milliseconds ack_wait;
  // Restarted after the newer write landed: the forgotten write comes back
  // first thing. Otherwise it comes back at the end of the wait.
  bool restart_ledgerkeep;
};

struct LedgerkeepAfterForgottenAck : Ledgerkeep, ::testing::WithParamInterface<ForgottenAck> {};

std::string forgotten_ack_name(const ::testing::TestParamInfo<ForgottenAck>& info) { return info.param.name; }
void PrintTo(const ForgottenAck& c, std::ostream* os) { *os << c.name; }

}  // namespace

// The bus server is killed after ledgerkeep applied a write and before the
// server took its acknowledgement, and started again on the same store: it
// hands that write out again after a newer write of the same key was applied
// and acknowledged. The old write is acknowledged without being applied.
TEST_P(LedgerkeepAfterForgottenAck, AnOlderWriteHandedOutAgainLeavesTheNewerValue) {
  const ForgottenAck& c = GetParam();
  ASSERT_EQ(publish_all({}, /*create_stream=*/true), "");
  auto consumer = ledgerkeep::db_writer_consumer_config();
  consumer.ack_wait = c.ack_wait;
  ASSERT_TRUE(peer->ensure_consumer(ledgerkeep::STREAM_NAME, consumer).ok());
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests", 30s)) << prog->output();

  // Another program holds the Backup database's write lock, so that
  // ledgerkeep holds v1 unacknowledged: its first attempt runs out the busy
  // timeout (by then the server has the message and its delivery on disk).
  auto locker = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(locker.ok());
  ASSERT_TRUE(locker->exec("BEGIN IMMEDIATE").ok());
  auto v1 = peer->publish_to_stream("db.write.backup", config_cmd("k", "v1"));
  ASSERT_TRUE(v1.ok()) << v1.error().message;
  ASSERT_TRUE(prog->wait_for_text(
      "Failed to write op ConfigKv to Backup: database is locked. Retrying (1/5)...", 30s))
      << prog->output();
  // The server stops before ledgerkeep can acknowledge; then the lock goes,
  // v1 lands, and the acknowledgement waits unread until the server dies.
  // (Sent once the connection is seen lost, it would be kept and handed to
  // the server that comes back, which then has nothing to hand out again.)
  peer.reset();
  ASSERT_TRUE(fenlatch_test::stop_process(nats.pid()));
  ASSERT_TRUE(locker->exec("ROLLBACK").ok());
  ASSERT_TRUE(wait_config(db::DbKind::Backup, "k", "v1")) << prog->output();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return fenlatch_test::holds_unread(nats.pid(), "+ACK"); }, 30s, 10ms))
      << prog->output();
  nats.stop();
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  peer.emplace(nats);

  ASSERT_TRUE(peer->publish_to_stream("db.write.backup", config_cmd("k", "v2")).ok());
  ASSERT_TRUE(wait_config(db::DbKind::Backup, "k", "v2", 30s)) << prog->output();
  const std::string skipped =
      "Skipped op ConfigKv for key/path 'k' in Backup database: this write or a later one was applied already.";
  // Whether the server kept v1's delivery on disk decides who meets v1
  // again: a reader that finds unacknowledged deliveries when the server
  // returns makes the consumer anew at once, so the earlier run may have
  // settled it already. Either run's settling counts.
  std::string earlier_output;
  if (c.restart_ledgerkeep) {
    prog->kill();
    earlier_output = prog->output();
    prog = start();
    // Otherwise back first thing, far within its acknowledgement wait.
    EXPECT_TRUE(fenlatch_test::wait_until(
        [&] { return (earlier_output + prog->output()).find(skipped) != std::string::npos; }, 30s, 50ms))
        << earlier_output << "\n--- restarted ---\n"
        << prog->output();
  }
  // v1 is handed out again (its acknowledgement was lost with the server),
  // and settled.
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return unsettled() == 0; }, c.ack_wait + 30s, 50ms))
      << prog->output();
  EXPECT_EQ(config(db::DbKind::Backup, "k"), "v2") << prog->output();
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] { return (earlier_output + prog->output()).find(skipped) != std::string::npos; }, 5s, 50ms))
      << earlier_output << "\n--- restarted ---\n"
      << prog->output();
}

INSTANTIATE_TEST_SUITE_P(, LedgerkeepAfterForgottenAck,
                         ::testing::Values(ForgottenAck{"LedgerkeepRestarted", 10min, true},
                                           ForgottenAck{"AcknowledgementWaitRunsOut", 20s, false}),
                         forgotten_ack_name);

// A server that lost its stream numbers the writes stored afterwards from
// the start again: sequence numbers that writes ledgerkeep applied had
// already. Those later writes are applied all the same.
TEST_F(Ledgerkeep, WritesStoredUnderSequenceNumbersGivenAgainAreApplied) {
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests", 30s)) << prog->output();
  ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("k", "a")},
                         {"db.write.backup", config_cmd("k", "b")},
                         {"db.write.backup", config_cmd("k", "c")},
                         {"db.write.backup", db::DbWriteCommand{1, "", "", "/Users/a/Docs", ""}.encode()}}),
            "");
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return unsettled() == 0; }, 20s, 20ms)) << prog->output();
  ASSERT_EQ(config(db::DbKind::Backup, "k"), "c");
  prog->kill();

  auto removed = peer->request("$JS.API.STREAM.DELETE." + std::string(ledgerkeep::STREAM_NAME), "");
  ASSERT_TRUE(removed.has_value());
  ASSERT_NE(removed->find("\"success\":true"), std::string::npos) << *removed;
  prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests", 30s)) << prog->output();
  auto d = peer->publish_to_stream("db.write.backup", config_cmd("k", "d"));
  ASSERT_TRUE(d.ok()) << d.error().message;
  ASSERT_EQ(d->sequence, 1u) << "the stream was not numbered afresh";
  ASSERT_TRUE(wait_config(db::DbKind::Backup, "k", "d")) << prog->output();
  ASSERT_EQ(publish_all({{"db.write.backup", db::DbWriteCommand{2, "", "", "/Users/a/Docs", ""}.encode()},
                         {"db.write.backup", config_cmd("k", "e")}}),
            "");
  ASSERT_TRUE(wait_config(db::DbKind::Backup, "k", "e")) << prog->output();
  EXPECT_TRUE(fenlatch_test::wait_until([&] {
    return location_status(db::DbKind::Backup, "/Users/a/Docs") == "archived";
  })) << prog->output();
  EXPECT_EQ(prog->output().find("Skipped op"), std::string::npos) << prog->output();
}

// The bus server killed again and again while writes stream in. A server
// killed between writing its stream's store and its consumer's comes back
// with a delivery of a write the stream no longer has (it then logs
// "deleted message" at every end of the acknowledgement wait) or with
// applied writes kept under the consumer's acknowledgement floor. ledgerkeep
// reads with its own pull settings (30 s pulls, the server's idle heartbeat)
// and clears both: within a minute of the last write the stream holds no
// write, nothing waits for an acknowledgement, so no "deleted message" can
// follow, and the last write is applied.
TEST_F(Ledgerkeep, AfterRepeatedServerKillsUnderWritesTheStreamHoldsNoAppliedWrite) {
  constexpr int KILLS = 10;
  // Writes handed to ledgerkeep between two kills: each kill comes while
  // ledgerkeep applies and acknowledges a stream of writes.
  constexpr std::uint64_t HANDED_OUT_BETWEEN_KILLS = 100;
  constexpr int WRITES_PER_FLUSH = 50;
  constexpr std::int64_t MAX_BACKLOG = 1000;
  constexpr auto WITHIN = 60s;
  const std::string deleted = "deleted message";
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests", 30s)) << prog->output();

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    fenlatch_test::BusPeer own(nats);
    const auto backlog = [&] {
      auto info = own.consumer_info(ledgerkeep::STREAM_NAME, ledgerkeep::CONSUMER_NAME);
      return info.ok() && static_cast<std::int64_t>(info->pending) + info->ack_pending < MAX_BACKLOG;
    };
    int i = 0;
    while (writing.load()) {
      // As the other programs write: never far ahead of ledgerkeep.
      (void)fenlatch_test::wait_until(backlog, 5s, 5ms);
      // Writes sent while the server is away are lost with it; only what
      // the stream stored must be applied.
      own.call([&](bus::Client& client) -> asio::awaitable<void> {
        for (int k = 0; k < WRITES_PER_FLUSH; ++k) {
          ++i;
          (void)client.publish("db.write.backup", config_cmd("counter", std::to_string(i)));
        }
        (void)co_await client.flush();
      });
    }
  });
  const auto handed_out = [&]() -> std::optional<std::uint64_t> {
    auto info = consumer_info();
    if (!info.ok()) return std::nullopt;
    return info->delivered_stream;
  };
  for (int k = 0; k < KILLS; ++k) {
    std::optional<std::uint64_t> from;
    const bool flowing = fenlatch_test::wait_until(
        [&] {
          const auto now = handed_out();
          if (!now) return false;
          if (!from) from = now;
          return *now >= *from + HANDED_OUT_BETWEEN_KILLS;
        },
        30s, 5ms);
    if (!flowing) {
      writing = false;
      writer.join();
      FAIL() << "writes stopped being handed out before kill " << k << "\n" << prog->output();
    }
    ASSERT_TRUE(nats.replace(fenlatch_test::ServerLoss::Killed).ok()) << nats.log();
  }
  writing = false;
  writer.join();
  ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("last", "written")}}), "");
  const auto last_write = std::chrono::steady_clock::now();

  const auto clean = [&] {
    auto stream = peer->stream_info(ledgerkeep::STREAM_NAME);
    auto info = consumer_info();
    return stream.ok() && info.ok() && stream->messages == 0 && info->pending == 0 && info->ack_pending == 0;
  };
  const bool cleared = fenlatch_test::wait_until(clean, WITHIN, 50ms);
  const auto cleared_after = fenlatch_test::ms_since(last_write);
  const std::size_t deleted_at_clean = fenlatch_test::occurrences(nats.log(), deleted);
  const std::string out = prog->output();
  RecordProperty("stored_writes", static_cast<int>(peer->stream_info(ledgerkeep::STREAM_NAME)->last_sequence));
  RecordProperty("cleared_after_ms", static_cast<int>(cleared_after.count()));
  RecordProperty("deleted_message_errors", static_cast<int>(deleted_at_clean));
  RecordProperty("stale_consumers_remade", static_cast<int>(fenlatch_test::occurrences(out, "no longer has") +
                                                            fenlatch_test::occurrences(out, "under the acknowledgement floor")));
  auto stream = peer->stream_info(ledgerkeep::STREAM_NAME);
  ASSERT_TRUE(cleared) << "stream keeps " << (stream.ok() ? std::to_string(stream->messages) : stream.error().message)
                       << " writes\n"
                       << nats.log() << out;
  EXPECT_EQ(config(db::DbKind::Backup, "last"), "written") << out;

  // A write sent now is applied, and the server has still not failed to
  // hand out anything.
  ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("after", "clean")}}), "");
  EXPECT_TRUE(wait_config(db::DbKind::Backup, "after", "clean", 10s)) << prog->output();
  EXPECT_EQ(fenlatch_test::occurrences(nats.log(), deleted), deleted_at_clean) << nats.log();
  prog->signal(SIGTERM);
  EXPECT_TRUE(prog->wait_exit().has_value());
}

// ledgerkeep's write consumer deleted or replaced under it by another holder
// of the bus token, once and every half second for 20 s: back with its own
// settings within 5 s of the last change, and every write stored before,
// during and after the changes applied once.
class LedgerkeepConsumerChurn : public Ledgerkeep, public ::testing::WithParamInterface<fenlatch_test::ConsumerChange> {};

TEST_P(LedgerkeepConsumerChurn, TheConsumerIsBackWithinFiveSecondsAndEveryWriteIsAppliedOnce) {
  auto prog = start();
  ASSERT_TRUE(prog->wait_for_text("Listening for reliable database write requests", 30s)) << prog->output();
  const std::string prefix = "Successfully executed op ConfigKv for key/path 'churn-";
  fenlatch_test::ChurnedProgram program;
  program.stream = ledgerkeep::STREAM_NAME;
  program.durable = ledgerkeep::CONSUMER_NAME;
  // The writes go to the Backup database; the replacement takes only the
  // Telemetry database's.
  program.other_filter = fenlatch_core::subjects::DB_WRITE_TELEMETRY;
  program.pid = prog->pid();
  program.send = [&](const std::string& marker) {
    return publish_all({{fenlatch_core::subjects::DB_WRITE_BACKUP, config_cmd("churn-" + marker, "applied")}});
  };
  // The keys of the writes applied, one entry per time.
  program.handled = [&] { return fenlatch_test::words_after(prog->output(), prefix, "'"); };
  program.output = [&] { return prog->output(); };
  fenlatch_test::run_consumer_churn(nats, program, GetParam());
  EXPECT_EQ(config(db::DbKind::Backup, "churn-after-the-changes"), "applied");
  prog->signal(SIGTERM);
  EXPECT_TRUE(prog->wait_exit().has_value());
}

INSTANTIATE_TEST_SUITE_P(, LedgerkeepConsumerChurn,
                         ::testing::ValuesIn(fenlatch_test::every_consumer_change()),
                         fenlatch_test::change_row_name);

namespace {

// What a test's own triggers in a database recorded: each write committed
// to local_config, as "key=value", in order.
std::vector<std::string> committed_writes(db::DbKind kind) {
  std::vector<std::string> rows;
  auto c = db::get_db_connection_for(kind);
  if (!c.ok()) return {"<" + c.error().message + ">"};
  auto st = c->prepare("SELECT key || '=' || value FROM test_committed ORDER BY rowid");
  if (!st.ok()) return {"<" + st.error().message + ">"};
  for (auto row = st->step(); row.ok() && *row; row = st->step()) rows.push_back(st->column_bytes(0));
  return rows;
}

// The stream sequence the writer recorded as last applied to a key.
std::optional<std::int64_t> applied_sequence(db::DbKind kind, const std::string& key) {
  auto c = db::get_db_connection_for(kind);
  if (!c.ok()) return std::nullopt;
  auto st = c->prepare(
      "SELECT stream_sequence FROM applied_db_writes WHERE target_table = 'local_config' AND row_key = ?1");
  if (!st.ok() || !st->bind_text(1, key).ok()) return std::nullopt;
  auto row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  return st->column_int64(0);
}

// Whether another connection holds the Backup database's write lock now.
bool backup_write_lock_held(db::Connection& look) {
  auto begun = look.exec("BEGIN IMMEDIATE");
  if (begun.ok()) {
    (void)look.exec("ROLLBACK");
    return false;
  }
  return (begun.error().code & 0xff) == SQLITE_BUSY;
}

}  // namespace

// A write whose application kills ledgerkeep (a crash, the system killing a
// program that hangs or eats its memory) comes back at every start, from a
// consumer made anew with a fresh delivery count. Here the test's own
// trigger on the write's row runs for minutes, and the test kills ledgerkeep
// once it has held the Backup database's write lock and worked on it for a
// second of processor time, far past any other write, and starts it again,
// as the overseer would. The write is given up after it began
// MAX_WRITE_ATTEMPTS times, never applied, and dead-lettered; every other
// write, those fetched in the same batch before and after it and those
// stored after it, is applied exactly once; nothing stays unacknowledged.
TEST_F(Ledgerkeep, AWriteThatKillsLedgerkeepIsGivenUpAfterItsDeliveriesAndEveryOtherIsAppliedOnce) {
  for (const db::DbKind kind : {db::DbKind::Backup, db::DbKind::Telemetry}) {
    auto c = db::get_db_connection_for(kind);
    ASSERT_TRUE(c.ok()) << c.error().message;
    ASSERT_TRUE(c->exec("CREATE TABLE test_committed (key TEXT NOT NULL, value TEXT NOT NULL);"
                        "CREATE TRIGGER test_count_committed AFTER INSERT ON local_config BEGIN "
                        "INSERT INTO test_committed VALUES (NEW.key, NEW.value); END;")
                    .ok());
  }
  {
    auto c = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(c->exec("CREATE TRIGGER test_poison_runs_long BEFORE INSERT ON local_config "
                        "WHEN NEW.key = 'poison' BEGIN SELECT COUNT(*) FROM (WITH RECURSIVE n(i) AS "
                        "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000000) SELECT i FROM n); END;")
                    .ok());
  }
  // Stored while ledgerkeep is down, so that the first start fetches them
  // together.
  ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("before_1", "a")},
                         {"db.write.telemetry", config_cmd("before_2", "b")},
                         {"db.write.backup", config_cmd("before_3", "c")},
                         {"db.write.backup", config_cmd("poison", "never")},
                         {"db.write.backup", config_cmd("behind_1", "d")},
                         {"db.write.telemetry", config_cmd("behind_2", "e")}},
                        /*create_stream=*/true),
            "");
  constexpr std::uint64_t POISON_SEQUENCE = 4;
  fenlatch_test::BusPeer letters(nats, {"db.write.dlq"});
  auto look = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(look.ok());
  ASSERT_TRUE(look->exec("PRAGMA busy_timeout = 0").ok());

  const std::string gave_up = "Gave up message " + std::to_string(POISON_SEQUENCE) + " of stream " +
                              ledgerkeep::STREAM_NAME + ": its handling began " +
                              std::to_string(ledgerkeep::MAX_WRITE_ATTEMPTS) + " times and never ended.";
  std::string outputs;
  int kills = 0;
  std::unique_ptr<fenlatch_test::ProgramRun> prog;
  for (;;) {
    prog = start();
    // The poison at work: the write lock held without a break while
    // ledgerkeep burns a second of processor time.
    std::optional<long> ticks_at_hold;
    bool at_poison = false;
    const bool seen = fenlatch_test::wait_until(
        [&] {
          if (prog->output().find(gave_up) != std::string::npos) return true;
          if (!backup_write_lock_held(*look)) {
            ticks_at_hold.reset();
            return false;
          }
          const long ticks = fenlatch_test::cpu_ticks(prog->pid());
          if (!ticks_at_hold) ticks_at_hold = ticks;
          at_poison = ticks >= *ticks_at_hold + ::sysconf(_SC_CLK_TCK);
          return at_poison;
        },
        120s, 20ms);
    ASSERT_TRUE(seen) << outputs << prog->output();
    if (!at_poison) break;
    ASSERT_LT(kills, ledgerkeep::MAX_WRITE_ATTEMPTS) << "the poison is applied again at start " << kills + 1 << "\n"
                                                     << outputs << prog->output();
    prog->kill();
    ++kills;
    outputs += prog->output();
    // Stored after the poison, while ledgerkeep is down.
    if (kills == 1) {
      ASSERT_EQ(publish_all({{"db.write.backup", config_cmd("after_1", "f")},
                             {"db.write.telemetry", config_cmd("after_2", "g")}}),
                "");
    }
  }
  EXPECT_EQ(kills, ledgerkeep::MAX_WRITE_ATTEMPTS);
  ASSERT_TRUE(wait_config(db::DbKind::Telemetry, "after_2", "g", 60s)) << prog->output();
  ASSERT_TRUE(fenlatch_test::wait_until([&] { return unsettled() == 0; }, 30s, 100ms)) << prog->output();
  auto stream = peer->stream_info(ledgerkeep::STREAM_NAME);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->messages, 0u);
  ASSERT_TRUE(letters.wait_for_count("db.write.dlq", 1)) << prog->output();
  outputs += prog->output();

  EXPECT_EQ(fenlatch_test::occurrences(outputs, "Gave up message"), 1u) << outputs;
  EXPECT_EQ(fenlatch_test::occurrences(outputs, gave_up), 1u) << outputs;
  EXPECT_EQ(letters.received("db.write.dlq"),
            std::vector<std::string>{"{\"error\":\"Database write given up: its application began " +
                                     std::to_string(ledgerkeep::MAX_WRITE_ATTEMPTS) +
                                     " times and never ended\",\"subject\":\"db.write.backup\"}"});
  // Each write committed once, in the order stored; the poison never.
  EXPECT_EQ(committed_writes(db::DbKind::Backup),
            (std::vector<std::string>{"before_1=a", "before_3=c", "behind_1=d", "after_1=f"}));
  EXPECT_EQ(committed_writes(db::DbKind::Telemetry),
            (std::vector<std::string>{"before_2=b", "behind_2=e", "after_2=g"}));
  EXPECT_FALSE(config(db::DbKind::Backup, "poison").has_value());
  EXPECT_FALSE(applied_sequence(db::DbKind::Backup, "poison").has_value());
  const std::pair<db::DbKind, const char*> at[] = {
      {db::DbKind::Backup, "before_1"}, {db::DbKind::Telemetry, "before_2"}, {db::DbKind::Backup, "before_3"},
      {db::DbKind::Backup, "behind_1"}, {db::DbKind::Telemetry, "behind_2"}, {db::DbKind::Backup, "after_1"},
      {db::DbKind::Telemetry, "after_2"}};
  const std::int64_t sequences[] = {1, 2, 3, 5, 6, 7, 8};
  for (std::size_t i = 0; i < std::size(at); ++i) {
    EXPECT_EQ(applied_sequence(at[i].first, at[i].second), sequences[i]) << at[i].second;
  }
  prog->signal(SIGTERM);
  EXPECT_TRUE(prog->wait_exit().has_value());
}
