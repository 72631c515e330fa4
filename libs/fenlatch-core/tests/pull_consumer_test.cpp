// A pull consumer hands a message over as soon as it arrives, whatever
// answers to earlier pull requests the server still owes or sends late.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/durable_consumer.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace bus = fenlatch_core::bus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* STREAM = "PROMPT";
constexpr const char* CONSUMER = "prompt-consumer";
// How late a message may be handed over: the consumers' promise.
constexpr auto PROMPT = 1s;

template <class T>
T must(fenlatch_core::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

void must(const fenlatch_core::Status& s) {
  if (!s) throw std::runtime_error(s.error().message);
}

// A case's description as a test name: its letters and digits.
std::string pull_case_name(const char* description) {
  std::string name;
  for (const char* p = description; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  }
  return name;
}

// The cases' stream and durable consumer.
asio::awaitable<void> make_stream_and_consumer(const bus::JetStream& js) {
  bus::StreamConfig stream;
  stream.name = STREAM;
  stream.subjects.emplace_back("prompt.>");
  (void)must(co_await js.get_or_create_stream(stream));
  (void)must(co_await js.get_or_create_consumer(STREAM, bus::ConsumerConfig(CONSUMER, 5)));
}

// The consumer's reader, and the subject its subscription receives on, as
// the server lists it.
struct Reader {
  std::shared_ptr<bus::PullConsumer> pull;
  std::string inbox;
};

asio::awaitable<Reader> open_reader(const fenlatch_test::NatsServer& server, const bus::Client& client,
                                    const bus::JetStream& js, const bus::PullOptions& options) {
  must(co_await client.flush());
  const auto before = server.subscribed_subjects().value_or(std::vector<std::string>{});
  Reader reader;
  reader.pull = std::make_shared<bus::PullConsumer>(must(co_await js.pull_subscribe(STREAM, CONSUMER, options)));
  must(co_await client.flush());
  for (const auto& subject : server.subscribed_subjects().value_or(std::vector<std::string>{})) {
    if (std::find(before.begin(), before.end(), subject) == before.end()) reader.inbox = subject;
  }
  if (reader.inbox.empty()) throw std::runtime_error("the consumer's subscription is not at the server");
  co_return reader;
}

struct Scene {
  fenlatch_test::NatsServer& server;
  bus::Client& client;
  bus::JetStream& js;
  // A subject the consumer's subscription receives on.
  std::string inbox;
  bus::PullOptions options;
};

asio::awaitable<std::int64_t> waiting_requests(const bus::JetStream& js) {
  auto info = must(co_await js.consumer_info(STREAM, CONSUMER));
  co_return info.num_waiting;
}

// Waits (bounded) until the server holds at least `n` pull requests for the
// consumer; false when it does not within `limit`.
asio::awaitable<bool> until_waiting(const bus::JetStream& js, std::int64_t n, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (co_await waiting_requests(js) < n) {
    if (Clock::now() > deadline) co_return false;
    co_await fenlatch_core::runtime::sleep_for(10ms);
  }
  co_return true;
}

// Sends one message with a reply subject over a connection of its own.
void publish_raw(const fenlatch_test::NatsServer& server, const std::string& subject,
                 const std::string& reply, const std::string& data) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, server.url().c_str());
  if (s == NATS_OK) s = natsOptions_SetToken(opts, server.token().c_str());
  if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
  if (s == NATS_OK) s = natsConnection_PublishRequestString(nc, subject.c_str(), reply.c_str(), data.c_str());
  if (s == NATS_OK) s = natsConnection_FlushTimeout(nc, 5000);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) throw std::runtime_error(std::string("raw publish failed: ") + natsStatus_GetText(s));
}

// A pull request for one message that answers on the consumer's own inbox,
// as one the consumer made earlier and no longer waits for.
asio::awaitable<void> earlier_request_left_waiting(Scene& s) {
  std::string reply = s.inbox;
  if (!reply.empty() && reply.back() == '*') reply = reply.substr(0, reply.size() - 1) + "earlier";
  const std::string subject = std::string("$JS.API.CONSUMER.MSG.NEXT.") + STREAM + "." + CONSUMER;
  publish_raw(s.server, subject, reply, R"({"batch":1,"expires":25000000000})");
  co_return;
}

// Nothing before the loop: the late answer comes from the loop's own first
// request.
asio::awaitable<void> nothing(Scene&) { co_return; }

// Nothing while the loop runs.
asio::awaitable<void> steady(Scene& s) {
  // The loop's first request stands at the server.
  const bool waiting = co_await until_waiting(s.js, 2, 5s);
  if (!waiting) throw std::runtime_error("the loop sent no pull request");
  co_return;
}

// The server stops for a second across the expiry of the loop's first
// request, so that its answer to that expiry comes late.
asio::awaitable<void> paused_across_expiry(Scene& s) {
  const bool waiting = co_await until_waiting(s.js, 1, 5s);
  if (!waiting) throw std::runtime_error("the loop sent no pull request");
  co_await fenlatch_core::runtime::sleep_for(s.options.expires - 400ms);
  {
    fenlatch_test::ServerPause pause(s.server);
    co_await fenlatch_core::runtime::sleep_for(1s);
  }
  // The loop has whatever requests it leaves at the server in place: with a
  // late answer mistaken for its own, two of them.
  (void)co_await until_waiting(s.js, 2, 1s);
  co_return;
}

// The server is killed while the loop's request waits there, and started
// again on the same port and store, as the watchdog replaces a dead bus
// server: the new server knows nothing of the request.
asio::awaitable<void> replaced_while_waiting(Scene& s) {
  const bool waiting = co_await until_waiting(s.js, 1, 5s);
  if (!waiting) throw std::runtime_error("the loop sent no pull request");
  const std::uint64_t before = s.client.link_state().reconnects;
  s.server.stop();
  must(s.server.start());
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    const bus::LinkState link = s.client.link_state();
    if (link.connected && link.reconnects > before) break;
    if (Clock::now() > deadline) throw std::runtime_error("the client did not come back to the new server");
    co_await fenlatch_core::runtime::sleep_for(10ms);
  }
  co_return;
}

struct Case {
  const char* name;
  bus::PullOptions options;
  std::function<asio::awaitable<void>(Scene&)> before_loop;
  std::function<asio::awaitable<void>(Scene&)> while_loop;
};

const Case CASES[] = {
    {"an earlier request still waits at the server", bus::PullOptions{}, earlier_request_left_waiting,
     steady},
    {"the server answers an expiry late", bus::PullOptions{200, 3000ms, 0ms}, nothing, paused_across_expiry},
    {"the server is replaced", bus::PullOptions{}, nothing, replaced_while_waiting},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  std::string data;
  std::optional<Clock::duration> delay;
  std::string error;
};

class PullConsumerPromptness : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }

  fenlatch_test::NatsServer server_{fenlatch_test::NatsServer::Options{.monitoring = true}};
};

TEST_P(PullConsumerPromptness, TheNextMessageIsHandedOverWithinASecondOfItsPublish) {
  const Case& c = GetParam();
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await server_.connect();
        auto js = must(client.jetstream());
        co_await make_stream_and_consumer(js);
        Reader reader = co_await open_reader(server_, client, js, c.options);
        auto pull = reader.pull;
        Scene scene{server_, client, js, reader.inbox, c.options};
        co_await c.before_loop(scene);

        auto out = std::make_shared<Outcome>();
        auto handed_over = std::make_shared<std::optional<Clock::time_point>>();
        asio::co_spawn(
            ex,
            [pull, out, handed_over]() -> asio::awaitable<void> {
              auto item = co_await pull->next();
              if (!item) {
                out->error = "the consumer ended";
              } else if (!item->ok()) {
                out->error = item->error().message;
              } else {
                *handed_over = Clock::now();
                out->data = std::string((*item)->data());
                (void)(*item)->ack();
              }
            },
            asio::detached);
        co_await c.while_loop(scene);

        const auto published = Clock::now();
        (void)must(co_await js.publish("prompt.one", "hello", {}, 5s));
        (void)co_await fenlatch_test::wait_until_async(
            [&] { return handed_over->has_value() || !out->error.empty(); }, PROMPT + 2s);
        if (handed_over->has_value()) out->delay = **handed_over - published;
        // Ends the pull that may still wait at the server.
        client.close();
        co_return *out;
      },
      60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error, "");
  EXPECT_EQ(got->data, "hello");
  if (got->delay) {
    RecordProperty(
        "delay_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*got->delay).count()));
  }
  ASSERT_TRUE(got->delay.has_value()) << "not handed over within " << (PROMPT + 2s).count() << " s";
  EXPECT_LT(*got->delay, PROMPT) << std::chrono::duration_cast<std::chrono::milliseconds>(*got->delay).count()
                                 << " ms";
}

INSTANTIATE_TEST_SUITE_P(Cases, PullConsumerPromptness, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return pull_case_name(info.param.name); });


// Publishes `count` messages on `subject`, then pulls: how many the first
// fetch brought (nothing when the run did not end in time).
std::optional<int> messages_of_the_first_fetch(fenlatch_test::NatsServer& server, const std::string& subject,
                                               int count, const std::string& payload) {
  return fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<int> {
        auto client = co_await server.connect();
        auto js = must(client.jetstream());
        co_await make_stream_and_consumer(js);
        for (int i = 0; i < count; ++i) (void)must(co_await js.publish(subject, payload, {}, 5s));
        auto pull = must(co_await js.pull_subscribe(STREAM, CONSUMER, bus::PullOptions{}));
        auto first = co_await pull.next();
        if (!first || !first->ok()) throw std::runtime_error("the first message was not handed over");
        int fetched = 1;
        while (pull.take_fetched()) ++fetched;
        client.close();
        co_return fetched;
      },
      60s);
}

// Messages that wait when the reader first pulls come in one fetch, whatever
// the machine's pace: the fetch ends where the server ends its request, not
// at the first message that arrives.
TEST(PullConsumerFetch, ABacklogWaitingAtTheFirstPullComesInOneFetch) {
  fenlatch_test::NatsServer server;
  ASSERT_TRUE(server.start().ok()) << server.log();
  constexpr int BACKLOG = 150;  // fewer than a batch
  // Large enough that the backlog reaches the reader in many reads.
  auto got = messages_of_the_first_fetch(server, "prompt.backlog", BACKLOG, std::string(4096, 'x'));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, BACKLOG);
}

// The stream sequence an acknowledgement's subject names
// ("$JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>...").
std::string acked_sequence(const std::string& subject) {
  std::size_t at = 0;
  for (int dots = 0; dots < 5; ++dots) {
    at = subject.find('.', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return subject.substr(at, subject.find('.', at) - at);
}

// A message the server delivers after the pull that asked for it has ended
// (the answer ending a request can overtake the last messages it sent, or an
// earlier request takes the message) waits in the reader's subscription.
// While the reader is held up by what it has, that message is marked in
// progress with the rest: its acknowledgement wait runs like theirs, and
// unmarked it would be handed to another reader.
TEST(PullConsumerHeldUp, AMessageDeliveredAfterItsPullEndedIsMarkedInProgressWithTheRest) {
  fenlatch_test::NatsServer server{fenlatch_test::NatsServer::Options{.monitoring = true}};
  ASSERT_TRUE(server.start().ok()) << server.log();
  const std::string acks = std::string("$JS.ACK.") + STREAM + "." + CONSUMER + ".>";
  fenlatch_test::BusRecorder marks(server.url(), server.token(), acks);
  ASSERT_TRUE(marks.wait_connected());
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto client = co_await server.connect();
        auto js = must(client.jetstream());
        co_await make_stream_and_consumer(js);
        (void)must(co_await js.publish("prompt.first", "first", {}, 5s));
        const bus::PullOptions options;
        Reader reader = co_await open_reader(server, client, js, options);
        bus::PullConsumer& pull = *reader.pull;
        const std::string& inbox = reader.inbox;
        if (inbox.back() != '*') throw std::runtime_error("the consumer's subscription is not a wildcard");

        auto first = co_await pull.next();
        if (!first || !first->ok()) throw std::runtime_error("the first message was not handed over");
        // While the first is worked on, a request that answers on the
        // reader's subscription (as an ended pull's would) takes the next.
        const std::string subject = std::string("$JS.API.CONSUMER.MSG.NEXT.") + STREAM + "." + CONSUMER;
        publish_raw(server, subject, inbox.substr(0, inbox.size() - 1) + "earlier",
                    R"({"batch":1,"expires":25000000000})");
        (void)must(co_await js.publish("prompt.second", "second", {}, 5s));
        // It has reached the reader's connection once the server counts it
        // delivered and a round trip on that connection has come back.
        const auto deadline = Clock::now() + 10s;
        while (must(co_await js.consumer_info(STREAM, CONSUMER)).ack_pending < 2) {
          if (Clock::now() > deadline) throw std::runtime_error("the second message was never delivered");
          co_await fenlatch_core::runtime::sleep_for(10ms);
        }
        must(co_await client.flush());

        pull.mark_fetched_in_progress();
        must(co_await client.flush());
        const auto marked = marks.wait_for(
            [](const fenlatch_test::RecordedMessage& m) { return m.data == "+WPI" && acked_sequence(m.subject) == "2"; },
            10s);
        // Marked or not, it is this reader's to hand over next.
        auto second = co_await pull.next();
        std::string handed = second && second->ok() ? std::string((*second)->data()) : "nothing";
        (void)(*first)->ack();
        if (second && second->ok()) (void)(*second)->ack();
        client.close();
        co_return std::pair{std::string(marked ? "marked" : "not marked"), handed};
      },
      60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "marked");
  EXPECT_EQ(got->second, "second");
}


// ---- A server lost and started again ----

// What the reader was handed, and when.
struct Handed {
  std::string data;
  Clock::time_point at;
};

struct LossCase {
  const char* name;
  bus::Retention retention;
  // Whether the reader holds a message handed to it, unsettled, across the
  // loss of the server.
  bool holds_one;
  // Whether the reader sends a pull request while the server is away, and a
  // message is stored as soon as the server is back: the client keeps the
  // request and sends it to the new server, which answers it with that
  // message before the reader has looked at what the old server handed out.
  bool pulls_while_away = false;
};

const LossCase LOSS_CASES[] = {
    {"a stream of limits", bus::Retention::Limits, false},
    {"a work queue", bus::Retention::WorkQueue, false},
    {"a message held across the loss", bus::Retention::Limits, true},
    {"a pull sent while the server is away and a message stored at its return", bus::Retention::WorkQueue,
     false, true},
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class PullConsumerAfterServerLoss : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }

  fenlatch_test::NatsServer server_;
};

// The server hands a message out and dies before it is acknowledged (the
// delivery never reached the reader: here a request of another connection
// took it and never answers). Started again on the same store, the server
// remembers the delivery and would hand the message out again only at the
// end of its acknowledgement wait (30 s). The reader hands it over within
// seconds of the server's return, or of the moment it lets go of the message
// it held; a message it held is not handed out a second time.
TEST_P(PullConsumerAfterServerLoss, WhatTheLostServerHandedOutComesWithinSeconds) {
  const LossCase& c = GetParam();
  constexpr auto WITHIN = 5s;
  struct Result {
    std::vector<Handed> handed;
    Clock::time_point from;
    std::string error;
  };
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<Result> {
        Result out;
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await server_.connect();
        auto js = must(client.jetstream());
        bus::StreamConfig stream;
        stream.name = STREAM;
        stream.subjects.emplace_back("prompt.>");
        stream.retention = c.retention;
        (void)must(co_await js.get_or_create_stream(stream));
        (void)must(co_await js.get_or_create_consumer(STREAM, bus::ConsumerConfig(CONSUMER, 5)));
        bus::PullOptions options;
        if (c.pulls_while_away) {
          // A request that lasts beyond the client's return to the server.
          options.expires = 10s;
          options.heartbeat = 0ms;
        }
        auto pull =
            std::make_shared<bus::PullConsumer>(must(co_await js.pull_subscribe(STREAM, CONSUMER, options)));

        std::optional<bus::Message> held;
        std::uint64_t delivered = 0;
        if (c.holds_one) {
          (void)must(co_await js.publish("prompt.held", "held", {}, 5s));
          auto first = co_await pull->next();
          if (!first || !first->ok()) throw std::runtime_error("the held message was not handed over");
          held.emplace(std::move(first->value()));
          ++delivered;
        }
        (void)must(co_await js.publish("prompt.lost", "lost-on-the-way", {}, 5s));
        {
          auto taker = co_await server_.connect();
          const std::string next = std::string("$JS.API.CONSUMER.MSG.NEXT.") + STREAM + "." + CONSUMER;
          auto taken = must(co_await taker.request(next, R"({"batch":1,"expires":10000000000})", 10s));
          if (taken.data() != "lost-on-the-way") throw std::runtime_error("the other request took nothing");
          ++delivered;
          // Written to the store, as a server that dies now has it.
          const bool stored = co_await fenlatch_test::wait_until_async(
              [&] {
                return server_.stream_store_holds(STREAM, "lost-on-the-way") &&
                       server_.stored_delivered_sequence(STREAM, CONSUMER) == delivered;
              },
              10s);
          if (!stored) throw std::runtime_error("the server never stored the delivery");
        }

        auto handed = std::make_shared<std::vector<Handed>>();
        auto read_on = [&ex, pull, handed] {
          asio::co_spawn(
              ex,
              [pull, handed]() -> asio::awaitable<void> {
                for (;;) {
                  auto item = co_await pull->next();
                  if (!item || !item->ok()) co_return;
                  handed->push_back(Handed{std::string((*item)->data()), Clock::now()});
                  (void)(*item)->ack();
                }
              },
              asio::detached);
        };
        server_.stop();
        if (c.pulls_while_away) {
          // The reader starts pulling once its client knows the server is
          // gone: the client keeps the request for the next server. The
          // second after it is the reader's time to send it; a request sent
          // only after the return would leave the case passing without the
          // fault shown, never failing.
          auto gone = [&client] { return !client.link_state().connected; };
          if (!co_await fenlatch_test::wait_until_async(gone, 10s))
            throw std::runtime_error("the client did not notice the server go");
          read_on();
          co_await fenlatch_core::runtime::sleep_for(1s);
        }
        must(server_.start());
        out.from = Clock::now();
        {
          auto look = co_await server_.connect();
          auto look_js = must(look.jetstream());
          // (Not while the reader reads: it may be making the consumer anew.)
          if (!c.pulls_while_away) {
            auto info = must(co_await look_js.consumer_info(STREAM, CONSUMER));
            if (info.ack_pending != static_cast<std::int64_t>(delivered))
              throw std::runtime_error("the new server does not hold the deliveries as unacknowledged");
          } else {
            std::string subject = "prompt.after";
            std::string data = "after";
            bus::Headers none;
            (void)must(co_await look_js.publish(std::move(subject), std::move(data), std::move(none), 5s));
          }
        }
        if (!c.pulls_while_away) read_on();
        if (held) {
          // The reader pulls from the new server while it holds the message.
          auto look = co_await server_.connect();
          auto look_js = must(look.jetstream());
          const bool pulling = co_await until_waiting(look_js, 1, 10s);
          if (!pulling) throw std::runtime_error("the reader does not pull from the new server");
          out.from = Clock::now();
          must(held->ack());
        }
        const auto count = [&](const std::string& data) {
          return std::count_if(handed->begin(), handed->end(), [&](const Handed& h) { return h.data == data; });
        };
        (void)co_await fenlatch_test::wait_until_async([&] { return count("lost-on-the-way") > 0; }, WITHIN + 3s);
        // Anything handed out twice comes before a message published now.
        const std::string marker = c.pulls_while_away ? "last" : "after";
        std::string subject = "prompt." + marker;
        std::string data = marker;
        bus::Headers none;
        (void)must(co_await js.publish(std::move(subject), std::move(data), std::move(none), 5s));
        if (!co_await fenlatch_test::wait_until_async([&] { return count(marker) > 0; }, 40s))
          out.error = "a message published after the return was not handed over";
        out.handed = *handed;
        client.close();
        co_return out;
      },
      90s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error, "");
  std::vector<std::string> order;
  for (const auto& h : got->handed) order.push_back(h.data);
  if (c.pulls_while_away) {
    // The consumer is made anew right after the reader acknowledged the
    // message stored at the return, which the server may not have applied
    // yet: that one can come once more (its program's record of what it
    // handled settles it). Nothing else comes twice.
    const auto times = [&](const char* data) { return std::count(order.begin(), order.end(), data); };
    EXPECT_EQ(times("lost-on-the-way"), 1);
    EXPECT_GE(times("after"), 1);
    EXPECT_LE(times("after"), 2);
    EXPECT_EQ(times("last"), 1);
    EXPECT_EQ(static_cast<std::ptrdiff_t>(order.size()),
              times("lost-on-the-way") + times("after") + times("last"));
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "last");
  } else {
    EXPECT_EQ(order, (std::vector<std::string>{"lost-on-the-way", "after"}));
  }
  const auto lost = std::find_if(got->handed.begin(), got->handed.end(),
                                 [](const Handed& h) { return h.data == "lost-on-the-way"; });
  ASSERT_NE(lost, got->handed.end());
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(lost->at - got->from);
  RecordProperty("delay_ms", static_cast<int>(delay.count()));
  EXPECT_LT(delay, WITHIN) << delay.count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(Cases, PullConsumerAfterServerLoss, ::testing::ValuesIn(LOSS_CASES),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return pull_case_name(info.param.name); });

// ---- Deliveries of messages the stream no longer has ----

// Publishes a, b and c to a work queue whose consumer waits `ack_wait` for
// an acknowledgement, and hands the three to a reader of `client`, which
// acknowledges those of `acknowledged` and lets go of the others unsettled.
asio::awaitable<void> deliver_three(const bus::Client& client, const std::string& acknowledged,
                                    std::shared_ptr<bus::PullConsumer>& reader, const bus::PullOptions& options,
                                    std::int64_t max_deliver) {
  auto js = must(client.jetstream());
  bus::StreamConfig stream;
  stream.name = STREAM;
  stream.subjects.emplace_back("prompt.>");
  stream.retention = bus::Retention::WorkQueue;
  (void)must(co_await js.get_or_create_stream(stream));
  bus::ConsumerConfig consumer(CONSUMER, max_deliver);
  consumer.ack_wait = 1s;
  (void)must(co_await js.get_or_create_consumer(STREAM, consumer));
  for (const std::string data : {"a", "b", "c"}) {
    std::string subject = "prompt." + data;
    std::string body = data;
    (void)must(co_await js.publish(std::move(subject), std::move(body), bus::Headers{}, 5s));
  }
  reader = std::make_shared<bus::PullConsumer>(must(co_await js.pull_subscribe(STREAM, CONSUMER, options)));
  for (int k = 0; k < 3; ++k) {
    auto item = co_await reader->next();
    if (!item || !item->ok()) throw std::runtime_error("the reader was not handed the three messages");
    if (acknowledged.find(std::string((*item)->data())) != std::string::npos) must((*item)->ack());
  }
  must(co_await client.flush());
  // The server takes acknowledgements in from a queue of the consumer's own:
  // one that reached it may not be applied yet when it is stopped, and the
  // stopped server's store would not say what the case is built on.
  const auto unacknowledged = static_cast<std::int64_t>(3 - acknowledged.size());
  const auto until = Clock::now() + 30s;
  for (;;) {
    auto info = co_await js.consumer_info(STREAM, CONSUMER);
    if (info.ok() && info->ack_pending == unacknowledged) break;
    if (Clock::now() >= until) throw std::runtime_error("the server did not apply the acknowledgements");
    co_await fenlatch_core::runtime::sleep_for(20ms);
  }
}

// A server killed between writing its stream's store and its consumer's
// comes back with a consumer that holds a delivery of a message the stream
// removed on its acknowledgement, above an acknowledgement floor under
// which the stream still keeps messages. Made here from two stores: the
// stream of one server (a left, b and c acknowledged and removed) under the
// consumer of another (a and b acknowledged, c delivered and not). The server
// clears neither by itself: it fails to hand c out at every end of the
// acknowledgement wait ("deleted message") until c's deliveries run out (or
// for good when they do not), and keeps a under the floor for good. The
// reader that was reading when the server went clears both while it reads
// on, within a minute of the server's return, whether its pulls end often
// or wait as long as the programs' own (30 s, with the server's idle
// heartbeat): the consumer ends with nothing unacknowledged and the stream
// empty, what the stream kept having been handed over once.
struct StaleCase {
  const char* name;
  std::int64_t max_deliver;
  bus::PullOptions options;
};

bus::PullOptions short_pulls() {
  bus::PullOptions o;
  o.expires = 1s;
  o.heartbeat = 0ms;
  return o;
}

const StaleCase STALE_CASES[] = {
    {"deliveries without end", 0, short_pulls()},
    {"deliveries that run out", 2, short_pulls()},
    {"the programs own pulls", 0, bus::PullOptions{}},
};

// How soon after the server's return the consumer is clean.
constexpr auto STALE_CLEARED_WITHIN = 60s;

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

class PullConsumerStaleDeliveries : public ::testing::TestWithParam<StaleCase> {};

TEST_P(PullConsumerStaleDeliveries, WhatTheServersStoresDisagreeOnIsClearedWhileTheReaderReadsOn) {
  const StaleCase& c = GetParam();
  fenlatch_test::NatsServer donor;
  fenlatch_test::NatsServer server;
  ASSERT_TRUE(donor.start().ok()) << donor.log();
  ASSERT_TRUE(server.start().ok()) << server.log();
  const bus::PullOptions options = c.options;
  struct Outcome {
    std::vector<std::string> handed;
    std::int64_t unacknowledged = -1;
    std::string stream_left;
    std::optional<Clock::duration> cleared_after;
  };
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<Outcome> {
        {
          auto other = co_await donor.connect();
          std::shared_ptr<bus::PullConsumer> ignored;
          co_await deliver_three(other, "bc", ignored, options, c.max_deliver);
          other.close();
        }
        donor.stop_in_order();
        auto client = co_await server.connect();
        std::shared_ptr<bus::PullConsumer> reader;
        co_await deliver_three(client, "ab", reader, options, c.max_deliver);
        server.stop_in_order();
        const auto held = server.stored_consumer(STREAM, CONSUMER);
        if (!held || held->ack_floor != 2 || held->delivered != 3)
          throw std::runtime_error(
              "the stopped server's consumer does not hold c alone unacknowledged: " +
              (held ? "floor " + std::to_string(held->ack_floor) + ", delivered " + std::to_string(held->delivered)
                    : std::string("no stored state")));
        const fs::path from = donor.store_dir() / "jetstream" / "$G" / "streams" / STREAM / "msgs";
        const fs::path to = server.store_dir() / "jetstream" / "$G" / "streams" / STREAM / "msgs";
        fs::remove_all(to);
        fs::copy(from, to, fs::copy_options::recursive);
        must(server.start());
        const auto returned = Clock::now();

        auto handed = std::make_shared<std::vector<std::string>>();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [reader, handed]() -> asio::awaitable<void> {
              for (;;) {
                auto item = co_await reader->next();
                if (!item) co_return;
                if (!item->ok()) {
                  co_await fenlatch_core::runtime::sleep_for(200ms);
                  continue;
                }
                handed->push_back(std::string((*item)->data()));
                (void)(*item)->ack();
              }
            },
            asio::detached);
        auto look = co_await server.connect();
        auto js = must(look.jetstream());
        Outcome out;
        const auto cleared = [&]() -> asio::awaitable<bool> {
          auto info = co_await js.consumer_info(STREAM, CONSUMER);
          auto stream = co_await js.stream_info(STREAM);
          if (!info || !stream) co_return false;
          out.unacknowledged = info->ack_pending;
          out.stream_left = std::to_string(stream->messages);
          co_return info->ack_pending == 0 && stream->messages == 0;
        };
        const auto deadline = returned + STALE_CLEARED_WITHIN;
        for (;;) {
          const bool clean = co_await cleared();
          if (clean) out.cleared_after = Clock::now() - returned;
          if (clean || Clock::now() >= deadline) break;
          co_await fenlatch_core::runtime::sleep_for(100ms);
        }
        // Anything handed out twice comes before a message published now.
        (void)must(co_await js.publish("prompt.d", "d", {}, 5s));
        (void)co_await fenlatch_test::wait_until_async(
            [&] { return std::find(handed->begin(), handed->end(), "d") != handed->end(); }, 30s);
        out.handed = *handed;
        client.close();
        co_return out;
      },
      180s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->cleared_after.has_value()) << server.log();
  RecordProperty("cleared_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*got->cleared_after).count()));
  EXPECT_EQ(got->unacknowledged, 0) << server.log();
  EXPECT_EQ(got->stream_left, "0");
  EXPECT_EQ(got->handed, (std::vector<std::string>{"a", "d"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PullConsumerStaleDeliveries, ::testing::ValuesIn(STALE_CASES),
                         [](const ::testing::TestParamInfo<StaleCase>& info) { return pull_case_name(info.param.name); });

// ---- A run of short handlers ----

// Handlers each shorter than the in-progress period, together longer than
// the acknowledgement wait: what the pull fetched behind them is kept in
// progress all the same, so the server never hands it out again. A request
// left standing at the server (as an earlier pull's can) would take any
// message whose wait ran out.
constexpr int RUN_MESSAGES = 12;
constexpr auto RUN_ACK_WAIT = 3s;
constexpr auto RUN_PERIOD = 1s;
constexpr auto RUN_HANDLER = 700ms;

TEST(ConsumeOneAtATime, ARunOfShortHandlersLongerThanTheAckWaitHandlesEachMessageOnce) {
  fenlatch_test::NatsServer server{fenlatch_test::NatsServer::Options{.monitoring = true}};
  ASSERT_TRUE(server.start().ok()) << server.log();
  constexpr int MESSAGES = RUN_MESSAGES;
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<std::map<std::string, int>> {
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await server.connect();
        auto js = must(client.jetstream());
        bus::StreamConfig stream;
        stream.name = STREAM;
        stream.subjects.emplace_back("prompt.>");
        (void)must(co_await js.get_or_create_stream(stream));
        bus::ConsumerConfig consumer(CONSUMER, 5);
        consumer.ack_wait = RUN_ACK_WAIT;
        (void)must(co_await js.get_or_create_consumer(STREAM, consumer));
        for (int i = 1; i <= MESSAGES; ++i) {
          (void)must(co_await js.publish("prompt.run", "m" + std::to_string(i), {}, 5s));
        }
        Reader reader = co_await open_reader(server, client, js, bus::PullOptions{});
        auto pull = reader.pull;

        auto handled = std::make_shared<std::map<std::string, int>>();
        const fenlatch_core::log::Target target{"pull_consumer_test"};
        bus::MessageHandler handle = [handled](bus::Message& msg) -> asio::awaitable<void> {
          ++(*handled)[std::string(msg.data())];
          if (msg.data() != "last") co_await fenlatch_core::runtime::sleep_for(RUN_HANDLER);
          (void)msg.ack();
        };
        asio::co_spawn(
            ex,
            [pull, target, handle]() -> asio::awaitable<void> {
              (void)co_await bus::consume_one_at_a_time(*pull, target, handle, RUN_PERIOD);
            },
            asio::detached);
        // The whole run is fetched at the first pull; then a request stands
        // at the server.
        (void)co_await fenlatch_test::wait_until_async([&] { return !handled->empty(); }, 10s);
        Scene scene{server, client, js, reader.inbox, bus::PullOptions{}};
        co_await earlier_request_left_waiting(scene);
        const bool done = co_await fenlatch_test::wait_until_async(
            [&] { return handled->count("m" + std::to_string(MESSAGES)) > 0; }, 30s);
        if (!done) throw std::runtime_error("the run was not handled");
        // Anything handed out again comes before a message published now.
        (void)must(co_await js.publish("prompt.run", "last", {}, 5s));
        if (!co_await fenlatch_test::wait_until_async([&] { return handled->count("last") > 0; }, 40s))
          throw std::runtime_error("a message after the run was not handled");
        auto result = *handled;
        client.close();
        co_return result;
      },
      90s);
  ASSERT_TRUE(got.has_value());
  for (int i = 1; i <= MESSAGES; ++i) {
    const std::string data = "m" + std::to_string(i);
    EXPECT_EQ(got->count(data) ? got->at(data) : 0, 1) << data;
  }
  EXPECT_EQ(got->size(), static_cast<std::size_t>(MESSAGES + 1));
}

// ---- A reader kept off the processor ----

// The reader is held back right after the first message of a fetch, longer
// than the quiet gap that ends a fetch, while the rest of the batch reaches
// its subscription: the fetch still takes the whole batch, since the queue
// is read before the gap counts.
TEST(PullConsumerFetch, AReaderHeldBackPastTheQuietGapStillTakesTheBatchThatWaits) {
  fenlatch_test::NatsServer server;
  ASSERT_TRUE(server.start().ok()) << server.log();
  constexpr int BATCH = 20;
  struct Unhold {
    ~Unhold() { bus::PullConsumer::set_fetch_hold_for_test({}); }
  } unhold;
  bus::PullConsumer::set_fetch_hold_for_test([](const std::function<int()>& waiting) {
    const auto deadline = Clock::now() + 10s;
    while (waiting() < BATCH - 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Well past the quiet gap (a fifth of a second).
    std::this_thread::sleep_for(1s);
  });
  auto got = messages_of_the_first_fetch(server, "prompt.batch", BATCH, "b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, BATCH);
}

}  // namespace

// ---- A consumer deleted or replaced under its reader ----

// Someone holding the bus's token, on a connection of its own: it deletes
// the reader's consumer, or puts one of the same name with another filter in
// its place, as an outside client of the server does.
class TokenHolder {
 public:
  explicit TokenHolder(const fenlatch_test::NatsServer& server) {
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, server.url().c_str());
    if (s == NATS_OK) s = natsOptions_SetToken(opts, server.token().c_str());
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
    if (s == NATS_OK) s = natsConnection_JetStream(&js_, nc_, nullptr);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) throw std::runtime_error(std::string("token holder: ") + natsStatus_GetText(s));
  }
  TokenHolder(const TokenHolder&) = delete;
  TokenHolder& operator=(const TokenHolder&) = delete;
  ~TokenHolder() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  // False when there was none to delete (the reader had not made it again
  // yet).
  bool remove() {
    // A deletion the server turns down while it is busy with the consumer
    // (the reader making it again) is asked for again; one that finds no
    // consumer is not.
    for (int attempt = 0; attempt < 20; ++attempt) {
      jsErrCode jerr = static_cast<jsErrCode>(0);
      const natsStatus s = js_DeleteConsumer(js_, STREAM, CONSUMER, nullptr, &jerr);
      if (s == NATS_OK) {
        ++removed;
        return true;
      }
      failure = std::string(natsStatus_GetText(s)) + " (JetStream error " + std::to_string(jerr) + ")";
      if (s == NATS_NOT_FOUND || jerr == JSConsumerNotFoundErr) return false;
    }
    return false;
  }

  // Whether the consumer there is the reader's own: every subject, each
  // message acknowledged on its own.
  bool stands_as_own() {
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, js_, STREAM, CONSUMER, nullptr, nullptr) != NATS_OK) return false;
    const bool own = ci->Config != nullptr &&
                     (ci->Config->FilterSubject == nullptr || *ci->Config->FilterSubject == '\0') &&
                     ci->Config->AckPolicy == js_AckExplicit;
    jsConsumerInfo_Destroy(ci);
    return own;
  }

  // Consumers it deleted: each one the reader has to make again.
  int removed = 0;
  // Why the last deletion failed.
  std::string failure;
  // Its own consumers put in place.
  int replaced = 0;

  // Puts a consumer of the reader's name that delivers only `filter` in the
  // place of the one there. The reader may make its own again between the
  // deletion and the adding: the holder then deletes that one too.
  void replace(const char* filter) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      remove();
      jsConsumerConfig cc;
      jsConsumerConfig_Init(&cc);
      cc.Durable = CONSUMER;
      cc.AckPolicy = js_AckExplicit;
      cc.FilterSubject = filter;
      jsConsumerInfo* ci = nullptr;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      if (js_AddConsumer(&ci, js_, STREAM, &cc, nullptr, &jerr) == NATS_OK) {
        jsConsumerInfo_Destroy(ci);
        ++replaced;
        return;
      }
    }
    throw std::runtime_error("the token holder could not put its consumer in place");
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// The owners' set-up of the cases' stream and consumer, as a work queue
// like the programs' command streams: what is settled leaves the stream,
// and a consumer made anew hands out the rest.
bus::PullConsumer::SetUp work_queue_set_up(const bus::JetStream& js) {
  return [js]() -> asio::awaitable<fenlatch_core::Status> {
    bus::StreamConfig stream;
    stream.name = STREAM;
    stream.subjects.emplace_back("prompt.>");
    stream.retention = bus::Retention::WorkQueue;
    auto made = co_await js.get_or_create_stream(stream);
    if (!made) co_return made.error();
    auto consumer = co_await js.get_or_create_consumer(STREAM, bus::ConsumerConfig(CONSUMER, 5));
    if (!consumer) co_return consumer.error();
    co_return fenlatch_core::Status{};
  };
}

struct LookCase {
  const char* name;
  bool replace;
  // Changes, one every half second.
  int changes;
};

const LookCase LOOK_CASES[] = {
    {"deleted once", false, 1},
    {"replaced once with another filter", true, 1},
    {"deleted every half second for twenty seconds", false, 40},
    {"replaced every half second for twenty seconds", true, 40},
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class PullConsumerLook : public ::testing::TestWithParam<LookCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }
  void TearDown() override { bus::JetStream::set_api_call_hook_for_test({}); }

  fenlatch_test::NatsServer server_;
};

// A reader with the programs' own pull settings (30 s pulls, the server's
// heartbeat) and set-up hook, on a work queue. Whatever the token holder does
// to its consumer, the consumer is back as its program sets it up within 5 s
// of the last change (the consumers' promise): a message stored right after
// that change is handed over within those 5 s. Nothing is lost, nothing
// settled before the changes comes again, and the reader makes a bounded
// number of management calls for each change rather than looking in a loop.
TEST_P(PullConsumerLook, AConsumerDeletedOrReplacedIsMadeAgainWithinFiveSeconds) {
  const LookCase& c = GetParam();
  constexpr auto PROMISE = 5s;
  struct Outcome {
    std::map<std::string, int> handed;
    std::chrono::milliseconds back{0};
    int calls = 0;
    int removed = 0;
    std::string error;
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await server_.connect();
        auto js = must(client.jetstream());
        bus::PullConsumer::SetUp set_up = work_queue_set_up(js);
        must(co_await set_up());
        auto pull = std::make_shared<bus::PullConsumer>(
            must(co_await js.pull_subscribe(STREAM, CONSUMER, bus::PullOptions{}, set_up)));
        auto handed = std::make_shared<std::map<std::string, int>>();
        auto handed_at = std::make_shared<std::map<std::string, Clock::time_point>>();
        asio::co_spawn(
            ex,
            [pull, handed, handed_at]() -> asio::awaitable<void> {
              for (;;) {
                auto item = co_await pull->next();
                if (!item) co_return;
                if (!item->ok()) {
                  // As the programs' loops do after a failed pull.
                  co_await fenlatch_core::runtime::sleep_for(2s);
                  continue;
                }
                const std::string data((*item)->data());
                ++(*handed)[data];
                handed_at->emplace(data, Clock::now());
                (void)(*item)->ack();
              }
            },
            asio::detached);
        const auto publish = [&js](const std::string& data) -> asio::awaitable<void> {
          std::string subject = "prompt." + data;
          std::string body = data;
          (void)must(co_await js.publish(std::move(subject), std::move(body), bus::Headers{}, 5s));
        };
        // Settled before anything happens to the consumer.
        for (const char* data : {"before-1", "before-2", "before-3"}) co_await publish(data);
        if (!co_await fenlatch_test::wait_until_async([&] { return handed->size() == 3; }, 10s))
          throw std::runtime_error("the first messages were not handed over");
        // Their acknowledgements taken in: the work queue holds nothing.
        for (const auto deadline = Clock::now() + 10s;;) {
          auto info = must(co_await js.stream_info(STREAM));
          if (info.messages == 0) break;
          if (Clock::now() > deadline) throw std::runtime_error("the first messages were never acknowledged");
          co_await fenlatch_core::runtime::sleep_for(20ms);
        }

        calls->store(0);
        bus::JetStream::set_api_call_hook_for_test([calls](std::string_view) {
          calls->fetch_add(1);
          return bus::ApiCallFate::Go;
        });
        auto churn_done = std::make_shared<std::atomic<bool>>(false);
        auto last_change = std::make_shared<std::atomic<Clock::rep>>(0);
        auto removed = std::make_shared<std::atomic<int>>(0);
        std::thread churn([&server = server_, c, churn_done, last_change, removed] {
          TokenHolder holder(server);
          for (int k = 0; k < c.changes; ++k) {
            if (k > 0) std::this_thread::sleep_for(500ms);
            if (c.replace) {
              holder.replace("prompt.elsewhere");
            } else if (!holder.remove()) {
              continue;
            }
            last_change->store(Clock::now().time_since_epoch().count());
          }
          removed->store(holder.removed + holder.replaced);
          if (holder.removed == 0) std::fprintf(stderr, "no deletion: %s\n", holder.failure.c_str());
          churn_done->store(true);
        });
        // Messages stored while the consumer comes and goes.
        int during = 0;
        while (!churn_done->load()) {
          co_await publish("during-" + std::to_string(++during));
          co_await fenlatch_core::runtime::sleep_for(1s);
        }
        churn.join();
        const Clock::time_point changed{Clock::duration(last_change->load())};
        co_await publish("after");
        const bool came = co_await fenlatch_test::wait_until_async([&] { return handed->count("after") > 0; },
                                                                  PROMISE + 25s);
        if (!came) out.error = "the message stored after the last change was never handed over";
        if (came) out.back = std::chrono::duration_cast<std::chrono::milliseconds>(handed_at->at("after") - changed);
        for (int k = 1; k <= during; ++k) {
          const std::string data = "during-" + std::to_string(k);
          if (!co_await fenlatch_test::wait_until_async([&] { return handed->count(data) > 0; }, 10s))
            out.error += " " + data + " was lost;";
        }
        out.calls = calls->load();
        out.removed = removed->load();
        bus::JetStream::set_api_call_hook_for_test({});
        out.handed = *handed;
        client.close();
        co_return out;
      },
      120s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error, "");
  for (const char* data : {"before-1", "before-2", "before-3", "after"}) {
    EXPECT_EQ(got->handed[data], 1) << data;
  }
  RecordProperty("back_ms", static_cast<int>(got->back.count()));
  RecordProperty("management_calls", got->calls);
  RecordProperty("holder_changes", got->removed);
  EXPECT_LT(got->back, PROMISE) << got->back.count() << " ms";
  // For each consumer the holder deleted, at most two rounds of: the look
  // that finds it gone or replaced, the set-up's look at stream and
  // consumer, a deletion and an adding (the holder may add its own between
  // the reader's look and its set-up); besides, a look every two seconds of
  // the window. A reader looking in a loop makes hundreds a second.
  ASSERT_GE(got->removed, 1);
  const int window_s = c.changes / 2 + 10;
  EXPECT_LE(got->calls, 10 * got->removed + window_s) << "management calls over the window";
}

INSTANTIATE_TEST_SUITE_P(Cases, PullConsumerLook, ::testing::ValuesIn(LOOK_CASES),
                         [](const ::testing::TestParamInfo<LookCase>& info) { return pull_case_name(info.param.name); });

// A consumer deleted or replaced while its reader's program is still busy
// with a message it was handed (a long handler: an update's download and
// install) is made again as its program sets it up within 5 s, before the
// handler is done and the program pulls again. What was fetched behind the
// held message and what was stored meanwhile is handed over once, when the
// program asks for the next message. The reader looks at its consumer every
// two seconds meanwhile, not in a loop.
struct HeldCase {
  const char* name;
  bool replace;
};

const HeldCase HELD_CASES[] = {
    {"deleted", false},
    {"replaced with another filter", true},
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class PullConsumerLookWhileHeld : public ::testing::TestWithParam<HeldCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }
  void TearDown() override { bus::JetStream::set_api_call_hook_for_test({}); }

  fenlatch_test::NatsServer server_;
};

TEST_P(PullConsumerLookWhileHeld, AConsumerChangedUnderALongHandlerIsMadeAgainBeforeItEnds) {
  const HeldCase& c = GetParam();
  constexpr auto PROMISE = 5s;
  // Longer than the promise and than two looks: the consumer must be back
  // while the message is still held.
  constexpr auto HANDLER = 9s;
  struct Outcome {
    std::optional<std::chrono::milliseconds> back;
    int calls_while_held = 0;
    std::vector<std::string> after;
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        auto client = co_await server_.connect();
        auto js = must(client.jetstream());
        bus::PullConsumer::SetUp set_up = work_queue_set_up(js);
        must(co_await set_up());
        auto pull = must(co_await js.pull_subscribe(STREAM, CONSUMER, bus::PullOptions{}, set_up));
        for (const char* data : {"long", "behind"}) {
          std::string subject = std::string("prompt.") + data;
          std::string body = data;
          (void)must(co_await js.publish(std::move(subject), std::move(body), bus::Headers{}, 5s));
        }
        auto first = co_await pull.next();
        if (!first || !first->ok() || (*first)->data() != "long")
          throw std::runtime_error("the first message was not handed over");
        bus::Message held = std::move(first->value());

        calls->store(0);
        bus::JetStream::set_api_call_hook_for_test([calls](std::string_view) {
          calls->fetch_add(1);
          return bus::ApiCallFate::Go;
        });
        const auto handler_ends = Clock::now() + HANDLER;
        TokenHolder holder(server_);
        if (c.replace) {
          holder.replace("prompt.elsewhere");
        } else if (!holder.remove()) {
          throw std::runtime_error("the consumer could not be deleted: " + holder.failure);
        }
        const auto changed = Clock::now();
        auto own = [&holder] { return holder.stands_as_own(); };
        if (co_await fenlatch_test::wait_until_async(own, HANDLER - 1s))
          out.back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed);
        std::string subject = "prompt.meanwhile";
        std::string body = "meanwhile";
        (void)must(co_await js.publish(std::move(subject), std::move(body), bus::Headers{}, 5s));
        co_await fenlatch_core::runtime::sleep_for(handler_ends - Clock::now());
        out.calls_while_held = calls->load();
        bus::JetStream::set_api_call_hook_for_test({});
        (void)held.ack();

        // What the handler's end lets through: the message fetched behind
        // the held one, and the one stored meanwhile, each once. (The held
        // one may come again: its acknowledgement went to the consumer
        // before, and a program's record of what it handled settles it.)
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline &&
               (std::count(out.after.begin(), out.after.end(), "behind") == 0 ||
                std::count(out.after.begin(), out.after.end(), "meanwhile") == 0)) {
          auto item = co_await pull.next();
          if (!item) break;
          if (!item->ok()) continue;
          out.after.emplace_back((*item)->data());
          (void)(*item)->ack();
        }
        client.close();
        co_return out;
      },
      60s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->back.has_value()) << "the consumer stood as its program's only after the handler";
  RecordProperty("back_ms", static_cast<int>(got->back->count()));
  RecordProperty("management_calls_while_held", got->calls_while_held);
  EXPECT_LT(*got->back, PROMISE) << got->back->count() << " ms";
  // A look every two seconds of the handler, and the set-up's few calls
  // (a second round when the holder's change and a look crossed); a look in
  // a loop makes hundreds a second.
  EXPECT_LE(got->calls_while_held, 2 * 5 + std::chrono::duration_cast<std::chrono::seconds>(HANDLER).count() / 2 + 2);
  EXPECT_EQ(std::count(got->after.begin(), got->after.end(), "behind"), 1);
  EXPECT_EQ(std::count(got->after.begin(), got->after.end(), "meanwhile"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PullConsumerLookWhileHeld, ::testing::ValuesIn(HELD_CASES),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return pull_case_name(info.param.name); });

// Two readers of one consumer over one connection, each with the programs'
// own pulls (30 s, with the server's heartbeat). What the readers share is
// held only between their pulls, never across a wait at the server: a
// reader opened while the other one's pull stands idle has its own request
// at the server at once, and each is handed a message within the
// consumers' promise of its publish.
TEST(PullConsumerShared, AReaderOpenedWhileAnotherOnesPullStandsIsHandedItsMessagePromptly) {
  fenlatch_test::NatsServer server;
  ASSERT_TRUE(server.start().ok()) << server.log();
  struct Shared {
    std::string error;
    bool second_pulling = false;
    std::map<std::string, Clock::duration> delay;
  };
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<Shared> {
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await server.connect();
        auto js = must(client.jetstream());
        co_await make_stream_and_consumer(js);
        auto handed_at = std::make_shared<std::map<std::string, Clock::time_point>>();
        auto failed = std::make_shared<std::string>();
        auto read_one = [ex, handed_at, failed](std::shared_ptr<bus::PullConsumer> pull) {
          asio::co_spawn(
              ex,
              [pull, handed_at, failed]() -> asio::awaitable<void> {
                auto item = co_await pull->next();
                if (!item || !item->ok()) {
                  *failed += item ? item->error().message : std::string("a reader ended");
                  co_return;
                }
                (*handed_at)[std::string((*item)->data())] = Clock::now();
                (void)(*item)->ack();
              },
              asio::detached);
        };
        Shared out;
        auto first = std::make_shared<bus::PullConsumer>(
            must(co_await js.pull_subscribe(STREAM, CONSUMER, bus::PullOptions{})));
        read_one(first);
        if (!co_await until_waiting(js, 1, 10s)) out.error = "the first reader's pull never reached the server";
        auto second = std::make_shared<bus::PullConsumer>(
            must(co_await js.pull_subscribe(STREAM, CONSUMER, bus::PullOptions{})));
        read_one(second);
        out.second_pulling = co_await until_waiting(js, 2, 10s);
        // One message at a time: each ends the request that takes it, so
        // the other goes to the request still standing.
        for (const char* data : {"one", "two"}) {
          const auto published = Clock::now();
          (void)must(co_await js.publish(std::string("prompt.") + data, data, {}, 5s));
          if (co_await fenlatch_test::wait_until_async([&] { return handed_at->count(data) > 0 || !failed->empty(); },
                                                       PROMPT + 10s) &&
              handed_at->count(data) > 0) {
            out.delay[data] = handed_at->at(data) - published;
          }
        }
        out.error += *failed;
        client.close();
        co_return out;
      },
      150s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error, "");
  EXPECT_TRUE(got->second_pulling) << "the second reader's pull did not reach the server within 10 s";
  for (const char* data : {"one", "two"}) {
    ASSERT_EQ(got->delay.count(data), 1u) << data << " was not handed over within " << (PROMPT + 10s).count()
                                          << " s";
    EXPECT_LT(got->delay.at(data), PROMPT)
        << data << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(got->delay.at(data)).count()
        << " ms";
  }
}
