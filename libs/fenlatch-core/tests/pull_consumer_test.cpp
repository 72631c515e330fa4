// A pull consumer hands a message over as soon as it arrives, whatever
// answers to earlier pull requests the server still owes or sends late.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_recorder.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace bus = fenlatch_core::bus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });


// Messages that wait when the reader first pulls come in one fetch, whatever
// the machine's pace: the fetch ends where the server ends its request, not
// at the first message that arrives.
TEST(PullConsumerFetch, ABacklogWaitingAtTheFirstPullComesInOneFetch) {
  fenlatch_test::NatsServer server;
  ASSERT_TRUE(server.start().ok()) << server.log();
  constexpr int BACKLOG = 150;  // fewer than a batch
  auto got = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<int> {
        auto client = co_await server.connect();
        auto js = must(client.jetstream());
        co_await make_stream_and_consumer(js);
        // Large enough that the backlog reaches the reader in many reads.
        const std::string payload(4096, 'x');
        for (int i = 0; i < BACKLOG; ++i) (void)must(co_await js.publish("prompt.backlog", payload, {}, 5s));
        auto pull = must(co_await js.pull_subscribe(STREAM, CONSUMER, bus::PullOptions{}));
        auto first = co_await pull.next();
        if (!first || !first->ok()) throw std::runtime_error("the first message was not handed over");
        int fetched = 1;
        while (pull.take_fetched()) ++fetched;
        client.close();
        co_return fetched;
      },
      60s);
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

}  // namespace
