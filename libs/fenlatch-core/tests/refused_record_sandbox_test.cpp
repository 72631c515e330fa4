// A command consumer whose record of handled commands the Backup database
// refuses for a while (the desktop app holding its write lock or an
// exclusive transaction, a read-only file, a full disk), on a real
// nats-server and the real database file: nothing runs while the record
// cannot be written, or, when the refusal comes while a command runs, the
// command is settled only once its record is in; and when the consumer is
// then made anew, so that everything is handed out again, nothing runs a
// second time. A command whose handling kills its program every time is
// given up after its consumer's delivery limit, however often the program
// makes its consumer anew.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/database_refusal.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/support.hpp"

namespace bus = fenlatch_core::bus;
using namespace std::chrono_literals;

namespace {

constexpr fenlatch_core::log::Target LOG{"refused_record_test"};
constexpr const char* STREAM = "ORDERS";
constexpr const char* SUBJECT = "orders.run";
constexpr const char* CONSUMER = "orders-worker";
// Short, so that a refusal held for a few of them shows that the message is
// kept in progress rather than handed out again.
constexpr auto ACK_WAIT = 3s;
constexpr auto IN_PROGRESS_PERIOD = 1s;
// How long a refusal lasts once the consumer has met it.
constexpr auto REFUSAL_HELD = 3 * ACK_WAIT;

using fenlatch_test::DatabaseRefusal;
enum class Moment {
  // The refusal stands when the command is delivered.
  BeforeTheCommand,
  // It comes while the command runs: the record of its end is refused.
  WhileItRuns,
};

struct Case {
  const char* name;
  DatabaseRefusal refusal;
  Moment moment;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

template <class T>
T must(fenlatch_core::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message);
  return std::move(r).value();
}

void must(const fenlatch_core::Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().message);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// What the consumer ran, by payload, and with which delivery count.
struct Ran {
  std::mutex mutex;
  std::map<std::string, int> runs;
  std::map<std::string, std::uint64_t> first_delivery_count;
  // While set, the command "held" waits in its handler.
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  // Set to let the current run's handler of a command that kills its
  // program return unsettled, once the run's connection is gone.
  std::atomic<bool> dead{false};
  // The server's notices of a message of the consumer terminated.
  std::atomic<int> terminated{0};

  int count(const std::string& payload) {
    std::lock_guard lk(mutex);
    auto it = runs.find(payload);
    return it == runs.end() ? 0 : it->second;
  }
};

// The consumer has nothing left to deliver and nothing unacknowledged.
asio::awaitable<bool> settled(const bus::JetStream& js) {
  std::string stream = STREAM;
  std::string durable = CONSUMER;
  auto info = co_await js.consumer_info(std::move(stream), std::move(durable));
  co_return info.ok() && info->pending == 0 && info->ack_pending == 0;
}

asio::awaitable<bool> wait_settled(const bus::JetStream& js, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (co_await settled(js)) co_return true;
    co_await fenlatch_core::runtime::sleep_for(50ms);
  }
  co_return false;
}

asio::awaitable<void> make_consumer(const bus::JetStream& js) {
  bus::ConsumerConfig config(CONSUMER, 5);
  config.ack_wait = std::chrono::duration_cast<std::chrono::milliseconds>(ACK_WAIT);
  std::string stream = STREAM;
  auto made = co_await js.get_or_create_consumer(std::move(stream), std::move(config));
  must(std::move(made), "consumer");
}

asio::awaitable<void> publish(const bus::JetStream& js, std::string payload) {
  std::string subject = SUBJECT;
  bus::Headers headers;
  auto acked = co_await js.publish(std::move(subject), std::move(payload), std::move(headers), 5s);
  must(std::move(acked), "publish");
}

// Reads the consumer on a task of its own as the programs do, guarded by
// the record `handled`, until its pull ends.
asio::awaitable<void> read_with_record(const bus::JetStream& js, std::shared_ptr<const bus::HandledCommands> handled,
                                       bus::MessageHandler handle) {
  std::string stream = STREAM;
  std::string durable = CONSUMER;
  auto subscribed = co_await js.pull_subscribe(std::move(stream), std::move(durable));
  auto pull = std::make_shared<bus::PullConsumer>(must(std::move(subscribed), "pull"));
  bus::HandledGuard guard;
  guard.handled = std::move(handled);
  guard.js = js;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [pull, handle, guard]() -> asio::awaitable<void> {
        (void)co_await bus::consume_one_at_a_time(*pull, LOG, handle, IN_PROGRESS_PERIOD, false, guard);
      },
      asio::detached);
}

class RefusedRecord : public ::testing::TestWithParam<Case> {};

TEST_P(RefusedRecord, NothingRunsWhileItCannotBeRecordedAndNothingRunsTwice) {
  FENLATCH_REQUIRE_SANDBOX();
  const Case c = GetParam();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  fenlatch_test::RefusedDatabase refuser(c.refusal);
  fenlatch_test::LogCapture logs;
  auto ran = std::make_shared<Ran>();

  auto outcome = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<void> {
        bus::Client client = co_await nats.connect();
        bus::JetStream js = must(client.jetstream(5s), "jetstream");
        const std::vector<std::string> subjects{SUBJECT};
        bus::StreamConfig stream_config(STREAM, subjects);
        auto stream_made = co_await js.get_or_create_stream(std::move(stream_config));
        must(std::move(stream_made), "stream");
        co_await make_consumer(js);
        auto handled = std::make_shared<const bus::HandledCommands>(STREAM);
        bus::MessageHandler handle = [ran, handled](bus::Message& msg) -> asio::awaitable<void> {
          const std::string payload(msg.data());
          {
            std::lock_guard lk(ran->mutex);
            if (ran->runs[payload]++ == 0) ran->first_delivery_count[payload] = msg.delivery_count().value_or(0);
          }
          if (payload == "held") {
            ran->holding = true;
            std::function<bool()> released = [ran] { return !ran->hold.load(); };
            (void)co_await fenlatch_test::wait_until_async(released, 60s);
          }
          (void)co_await bus::acknowledge_handled(msg, handled.get(), LOG);
        };
        co_await read_with_record(js, handled, std::move(handle));

        // A command before the refusal runs as usual.
        std::string before = "before";
        co_await publish(js, std::move(before));
        std::function<bool()> before_ran = [ran] { return ran->count("before") == 1; };
        if (!co_await fenlatch_test::wait_until_async(before_ran, 30s)) throw std::runtime_error("'before' never ran");
        if (!co_await wait_settled(js, 30s)) throw std::runtime_error("'before' was never settled");

        if (c.moment == Moment::BeforeTheCommand) {
          if (auto applied = refuser.apply(); !applied) throw std::runtime_error(applied.message());
          std::string held = "held";
          co_await publish(js, std::move(held));
          std::function<bool()> met = [&logs] { return logs.has(spdlog::level::err, "as taken"); };
          if (!co_await fenlatch_test::wait_until_async(met, 60s)) {
            throw std::runtime_error("the consumer never said that the database refused the record");
          }
          // The app holds on a while longer, across several acknowledgement
          // waits.
          co_await fenlatch_core::runtime::sleep_for(REFUSAL_HELD);
          EXPECT_EQ(ran->count("held"), 0) << "a command ran while its record could not be written";
        } else {
          ran->hold = true;
          std::string held = "held";
          co_await publish(js, std::move(held));
          std::function<bool()> running = [ran] { return ran->holding.load(); };
          if (!co_await fenlatch_test::wait_until_async(running, 30s)) throw std::runtime_error("'held' never ran");
          if (auto applied = refuser.apply(); !applied) throw std::runtime_error(applied.message());
          ran->hold = false;
          std::function<bool()> met = [&logs] { return logs.has(spdlog::level::err, "as handled"); };
          if (!co_await fenlatch_test::wait_until_async(met, 60s)) {
            throw std::runtime_error("the consumer never said that the database refused the record");
          }
          co_await fenlatch_core::runtime::sleep_for(REFUSAL_HELD);
          const bool settled_early = co_await settled(js);
          EXPECT_FALSE(settled_early) << "a command was settled before its record was written";
        }
        refuser.release();
        std::function<bool()> held_ran = [ran] { return ran->count("held") >= 1; };
        if (!co_await fenlatch_test::wait_until_async(held_ran, 60s)) {
          throw std::runtime_error("'held' never ran once the database took records again");
        }
        if (!co_await wait_settled(js, 60s)) throw std::runtime_error("'held' was never settled");
        EXPECT_TRUE(logs.has(spdlog::level::info, "the Backup database takes records again"));

        // The consumer made anew hands out everything the stream keeps.
        std::string s = STREAM;
        std::string d = CONSUMER;
        auto deleted = co_await js.delete_consumer(std::move(s), std::move(d));
        must(deleted, "deleting the consumer");
        co_await make_consumer(js);
        std::function<bool()> both_again = [&logs] {
          return occurrences(logs.text(), "was handled already") >= 2;
        };
        if (!co_await fenlatch_test::wait_until_async(both_again, 60s)) {
          throw std::runtime_error("the commands were not handed out again");
        }
        if (!co_await wait_settled(js, 60s)) throw std::runtime_error("the redeliveries were never settled");
        client.close();
      },
      240s);
  ASSERT_TRUE(outcome.has_value()) << "the case did not end in time\n" << logs.text();
  EXPECT_EQ(ran->count("before"), 1) << logs.text();
  EXPECT_EQ(ran->count("held"), 1) << logs.text();
  // Kept in progress while it waited: the server never handed it out again.
  EXPECT_EQ(ran->first_delivery_count["held"], 1u) << logs.text();
  EXPECT_TRUE(fenlatch_test::backup_database_takes_a_write());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedRecord,
    ::testing::Values(Case{"WriteLockBeforeTheCommand", DatabaseRefusal::AppsReservedLock, Moment::BeforeTheCommand},
                      Case{"ExclusiveTransactionBeforeTheCommand", DatabaseRefusal::AppsExclusiveLock,
                           Moment::BeforeTheCommand},
                      Case{"ReadOnlyFileBeforeTheCommand", DatabaseRefusal::ReadOnlyFile, Moment::BeforeTheCommand},
                      Case{"FullDiskBeforeTheCommand", DatabaseRefusal::FullDisk, Moment::BeforeTheCommand},
                      Case{"WriteLockWhileItRuns", DatabaseRefusal::AppsReservedLock, Moment::WhileItRuns},
                      Case{"ExclusiveTransactionWhileItRuns", DatabaseRefusal::AppsExclusiveLock, Moment::WhileItRuns},
                      Case{"ReadOnlyFileWhileItRuns", DatabaseRefusal::ReadOnlyFile, Moment::WhileItRuns},
                      Case{"FullDiskWhileItRuns", DatabaseRefusal::FullDisk, Moment::WhileItRuns}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });


// A command whose handling kills its program: the program comes back,
// makes its consumer anew from its acknowledgement floor as every start does
// (which gives the command a fresh delivery count) and meets the command
// again. The record counts each handling that began, so the command is
// given up after exactly the consumer's delivery limit of handlings,
// terminated, and never run again, also by a consumer made anew later;
// every other command runs once.
constexpr const char* POISON = "poison";
constexpr std::int64_t CRASH_LIMIT = 3;

bus::ConsumerConfig crashing_consumer_config() {
  bus::ConsumerConfig config(CONSUMER, CRASH_LIMIT);
  config.ack_wait = 30s;
  return config;
}

asio::awaitable<bus::StreamInfo> make_stream(const bus::JetStream& js) {
  const std::vector<std::string> subjects{SUBJECT};
  bus::StreamConfig stream_config(STREAM, subjects);
  stream_config.storage = bus::StorageType::File;
  auto made = co_await js.get_or_create_stream(std::move(stream_config));
  co_return must(std::move(made), "stream");
}

// One run of the program: connects, makes its consumer as a start does
// (anew from its floor when deliveries were left unacknowledged) and reads
// it. Its handler of the poison never returns while the run lives.
asio::awaitable<bus::Client> start_program(fenlatch_test::NatsServer& nats, std::shared_ptr<Ran> ran) {
  bus::Client client = co_await nats.connect();
  bus::JetStream js = must(client.jetstream(5s), "jetstream");
  const bus::StreamInfo stream = co_await make_stream(js);
  bus::ResumeNotice notice = [](std::int64_t, std::uint64_t) {};
  bus::ConsumerConfig config = crashing_consumer_config();
  auto consumer = co_await bus::get_or_create_consumer_resuming(js, stream, std::move(config), std::move(notice));
  must(std::move(consumer), "consumer");
  auto handled = std::make_shared<const bus::HandledCommands>(STREAM);
  bus::MessageHandler handle = [ran, handled](bus::Message& msg) -> asio::awaitable<void> {
    const std::string payload(msg.data());
    {
      std::lock_guard lk(ran->mutex);
      ++ran->runs[payload];
    }
    if (payload == POISON) {
      // The program dies here: nothing after this point of the handler
      // happens, and the message is never settled.
      std::function<bool()> gone = [ran] { return ran->dead.load(); };
      (void)co_await fenlatch_test::wait_until_async(gone, 120s);
      co_return;
    }
    (void)co_await bus::acknowledge_handled(msg, handled.get(), LOG);
  };
  co_await read_with_record(js, handled, std::move(handle));
  co_return client;
}

// Counts the server's notices of messages of the consumer terminated.
asio::awaitable<void> count_terminations(bus::Subscription notices, std::shared_ptr<Ran> ran) {
  while (auto notice = co_await notices.next()) ++ran->terminated;
}

TEST(HandledRecordDeliveryLimit, ACommandThatKillsItsProgramIsGivenUpAfterItsLimitAcrossRestarts) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  fenlatch_test::LogCapture logs;
  auto ran = std::make_shared<Ran>();
  std::vector<std::string> others;

  auto outcome = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // An onlooker that outlives every run of the program.
        bus::Client onlooker = co_await nats.connect();
        bus::JetStream js = must(onlooker.jetstream(5s), "jetstream");
        (void)co_await make_stream(js);
        auto notices = must(onlooker.subscribe(std::string("$JS.EVENT.ADVISORY.CONSUMER.MSG_TERMINATED.") + STREAM +
                                                   "." + CONSUMER,
                                               ex),
                            "advisories");
        asio::co_spawn(ex, count_terminations(std::move(notices), ran), asio::detached);

        others = {"before"};
        std::string before = "before";
        co_await publish(js, std::move(before));
        std::string poison = POISON;
        co_await publish(js, std::move(poison));
        for (int run = 1;; ++run) {
          const int poisoned = ran->count(POISON);
          ran->dead = false;
          bus::Client program = co_await start_program(nats, ran);
          // Other commands keep coming while the program crash-loops.
          const std::string other = "after run " + std::to_string(run);
          others.push_back(other);
          std::string published = other;
          co_await publish(js, std::move(published));
          std::function<bool()> met = [&] {
            return ran->count(POISON) > poisoned || logs.has(spdlog::level::err, "Gave up message");
          };
          if (!co_await fenlatch_test::wait_until_async(met, 60s)) {
            throw std::runtime_error("run " + std::to_string(run) + " never met the poison");
          }
          if (ran->count(POISON) == poisoned) {
            // Given up: the program lives on and handles the rest.
            if (!co_await wait_settled(js, 60s)) throw std::runtime_error("the rest was never settled");
            program.close();
            break;
          }
          // The program dies in the poison's handling.
          program.close();
          ran->dead = true;
          // The old code never gives up: a bounded number of runs says so.
          if (run > CRASH_LIMIT + 2) break;
        }

        // The consumer made anew from the stream's start hands everything
        // out again: all of it is settled unrun.
        std::string s = STREAM;
        std::string d = CONSUMER;
        fenlatch_core::Status deleted = co_await js.delete_consumer(std::move(s), std::move(d));
        must(deleted, "deleting the consumer");
        const std::size_t already = occurrences(logs.text(), "was handled already");
        ran->dead = false;
        bus::Client again = co_await start_program(nats, ran);
        std::function<bool()> all_again = [&] {
          return occurrences(logs.text(), "was handled already") >= already + others.size() + 1;
        };
        if (!co_await fenlatch_test::wait_until_async(all_again, 60s)) {
          throw std::runtime_error("the commands were not handed out again");
        }
        if (!co_await wait_settled(js, 60s)) throw std::runtime_error("the redeliveries were never settled");
        std::function<bool()> told = [ran] { return ran->terminated.load() >= 1; };
        (void)co_await fenlatch_test::wait_until_async(told, 10s);
        ran->dead = true;
        again.close();
        onlooker.close();
      },
      300s);
  ASSERT_TRUE(outcome.has_value()) << "the case did not end in time\n" << logs.text();
  EXPECT_EQ(ran->count(POISON), CRASH_LIMIT) << logs.text();
  EXPECT_TRUE(logs.has(spdlog::level::err, "Gave up message 2 of stream ORDERS: its handling began 3 times and "
                                           "never ended."))
      << logs.text();
  // Terminated, not acknowledged: the server tells its onlookers.
  EXPECT_EQ(ran->terminated.load(), 1) << logs.text();
  for (const auto& other : others) EXPECT_EQ(ran->count(other), 1) << other << "\n" << logs.text();
}

}  // namespace
