#include "fenlatch_core/bus.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <map>

#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace bus = fenlatch_core::bus;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using fenlatch_test::run_on_runtime;

namespace {

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start().ok()) << server_.log(); }

  fenlatch_test::NatsServer server_{fenlatch_test::NatsServer::Options{.monitoring = true}};
};

// Built outside the coroutines: GCC 12 rejects braced lists of string
// literals in a coroutine body.
template <class... S>
bus::StreamConfig stream_config(const char* name, S... subjects) {
  bus::StreamConfig c;
  c.name = name;
  (c.subjects.emplace_back(subjects), ...);
  return c;
}
bus::Headers header(const char* key, const char* value) { return {{key, value}}; }

template <class T>
T must(fenlatch_core::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

TEST_F(BusTest, SubscribersReceiveHeadersAndQueueGroupsShareTheWork) {
  auto got = run_on_runtime([&]() -> asio::awaitable<std::map<std::string, int>> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await server_.connect();
    auto all = must(client.subscribe("work.>", ex));
    auto q1 = must(client.queue_subscribe("work.>", "workers", ex));
    auto q2 = must(client.queue_subscribe("work.>", "workers", ex));
    if (!(co_await client.flush()).ok()) throw std::runtime_error("flush failed");

    constexpr int N = 40;
    for (int i = 0; i < N; ++i) {
      auto st = client.publish("work.item", std::to_string(i), bus::Headers{{"X-Seq", std::to_string(i)}});
      if (!st) throw std::runtime_error(st.error().message);
    }
    std::map<std::string, int> counts;
    for (int i = 0; i < N; ++i) {
      auto m = co_await all.next();
      if (!m || m->data() != std::to_string(i) || m->header("X-Seq") != std::to_string(i) ||
          m->subject() != "work.item") {
        throw std::runtime_error("plain subscriber got the wrong message");
      }
    }
    // Each message reaches exactly one member of the queue group.
    int q1_count = 0, q2_count = 0;
    while (q1_count + q2_count < N) {
      auto which = co_await (q1.next() || q2.next());
      (which.index() == 0 ? q1_count : q2_count)++;
    }
    counts["q1"] = q1_count;
    counts["q2"] = q2_count;
    // Nothing more is pending for the group.
    auto extra = co_await (q1.next() || q2.next() || fenlatch_core::runtime::sleep_for(300ms));
    counts["extra"] = extra.index() == 2 ? 0 : 1;
    co_return counts;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["q1"] + (*got)["q2"], 40);
  EXPECT_EQ((*got)["extra"], 0);
}

TEST_F(BusTest, RequestGetsTheResponderAnswerAndFailsWithoutOne) {
  struct Outcome {
    std::string answer;
    std::string no_responder_error;
  };
  auto got = run_on_runtime([&]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await server_.connect();
    auto service = must(client.subscribe("svc.echo", ex));
    asio::co_spawn(
        ex,
        [&client, &service]() -> asio::awaitable<void> {
          auto req = co_await service.next();
          if (req) (void)client.respond(*req, "echo:" + std::string(req->data()));
        },
        asio::detached);
    Outcome out;
    auto reply = co_await client.request("svc.echo", "hello", 2s);
    out.answer = reply ? std::string(reply->data()) : "error: " + reply.error().message;
    auto none = co_await client.request("svc.nobody", "hello", 2s);
    out.no_responder_error = none ? "answered" : none.error().message;
    co_return out;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->answer, "echo:hello");
  EXPECT_NE(got->no_responder_error, "answered");
  EXPECT_FALSE(got->no_responder_error.empty());
}

TEST_F(BusTest, ClosingTheConnectionEndsSubscriptionsAndFailsPublishes) {
  auto got = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await server_.connect();
    auto sub = must(client.subscribe("x", ex));
    bus::Client other = client;  // a second handle of the same connection
    other.close();
    auto m = co_await sub.next();
    if (m) co_return "message after close";
    auto st = client.publish("x", "y");
    co_return st ? std::string("published") : st.error().message;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Connection Closed");
}

// An io_context whose services a test can shut down by hand, the first
// thing destroying it does.
struct ShutDownContext : asio::io_context {
  using asio::io_context::shutdown;
};

TEST_F(BusTest, MessagesThatArriveAfterTheReadersRuntimeHasShutDownAreDropped) {
  auto client = run_on_runtime([&]() -> asio::awaitable<bus::Client> { co_return co_await server_.connect(); });
  ASSERT_TRUE(client.has_value());
  fenlatch_test::BusPeer peer(server_, {"late"});
  {
    ShutDownContext io;
    auto strand = asio::make_strand(io);
    auto sub = must(client->subscribe("late", strand));
    asio::co_spawn(strand, [&sub]() -> asio::awaitable<void> { (void)co_await sub.next(); }, asio::detached);
    // Runs until the reader waits for its doorbell.
    io.poll();
    ASSERT_FALSE(io.stopped());
    // The waiting read is dropped; the subscription itself lives on, and
    // nats.c goes on delivering into it.
    io.shutdown();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(client->publish("late", std::to_string(i)).ok());
    ASSERT_TRUE(peer.wait_for_count("late", 200));
  }
  // Still connected: nothing was delivered into a runtime that is gone.
  EXPECT_TRUE(client->publish("late", "after").ok());
  EXPECT_TRUE(peer.wait_for_count("late", 201));
}

// nats.c's reader finds a message's subscription and locks it a moment later,
// holding no reference of its own in between. Subscriptions (plain and pull)
// dropped while messages for them are still streaming in must never be freed
// under it: before the mend this aborted or hung a run now and then (a lock
// inside freed memory), most often with several runs at once.
TEST_F(BusTest, SubscriptionsDroppedWhileTheirMessagesStreamInAreNeverFreedUnderTheReader) {
  struct Outcome {
    int plain_rounds = 0;
    int pull_rounds = 0;
  };
  auto got = run_on_runtime([&]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    auto receiver = co_await server_.connect();
    auto sender = co_await server_.connect();
    auto js = must(receiver.jetstream());
    (void)must(co_await js.get_or_create_stream(stream_config("FLOOD", "flood.js")));
    (void)must(co_await js.get_or_create_consumer("FLOOD", bus::ConsumerConfig("reader")));
    Outcome out;
    constexpr int ROUNDS = 60;
    for (int round = 0; round < ROUNDS; ++round) {
      {
        auto sub = must(receiver.subscribe("flood.plain", ex));
        if (!(co_await receiver.flush()).ok()) throw std::runtime_error("receiver flush failed");
        for (int i = 0; i < 300; ++i) (void)sender.publish("flood.plain", "x");
        if (!(co_await sender.flush()).ok()) throw std::runtime_error("sender flush failed");
        // One message has arrived: the reader is delivering the rest while the
        // subscription goes.
        if (co_await sub.next()) ++out.plain_rounds;
      }
      {
        for (int i = 0; i < 20; ++i) (void)sender.publish("flood.js", "y");
        if (!(co_await sender.flush()).ok()) throw std::runtime_error("sender flush failed");
        bus::PullOptions pull;
        pull.batch = 10;
        auto consumer = must(co_await js.pull_subscribe("FLOOD", "reader", pull));
        auto first = co_await consumer.next();
        if (first && *first) {
          (void)(*first)->ack();
          ++out.pull_rounds;
        }
      }
    }
    co_return out;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->plain_rounds, 60);
  EXPECT_EQ(got->pull_rounds, 60);
}

TEST_F(BusTest, WrongTokenIsRefused) {
  auto got = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto c = co_await bus::Client::connect({server_.url(), "not-the-token"});
    co_return c ? std::string("connected") : c.error().message;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, "connected");
  EXPECT_NE(got->find("Authorization"), std::string::npos) << *got;
}

TEST_F(BusTest, StreamIsCreatedOnceAndAnExistingOneIsUsedUnchanged) {
  struct Outcome {
    bus::StreamInfo first, second;
  };
  auto got = run_on_runtime([&]() -> asio::awaitable<Outcome> {
    auto client = co_await server_.connect();
    auto js = must(client.jetstream());
    Outcome out;
    out.first = must(co_await js.get_or_create_stream(stream_config("JOBS", "jobs.a", "jobs.b")));
    (void)must(co_await js.publish("jobs.a", "1", {}, 5s));
    out.second = must(co_await js.get_or_create_stream(stream_config("JOBS", "other.subject")));
    co_return out;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.name, "JOBS");
  EXPECT_EQ(got->first.subjects, (std::vector<std::string>{"jobs.a", "jobs.b"}));
  EXPECT_EQ(got->second.subjects, (std::vector<std::string>{"jobs.a", "jobs.b"}));
  EXPECT_EQ(got->second.messages, 1u);
}

// Limits given at creation hold from the first message; an update gives an
// existing stream (made without them, by an earlier version) new subjects
// and limits in place, dropping its oldest messages, and keeps its retention.
TEST_F(BusTest, StreamLimitsHoldFromCreationAndAnUpdateBringsAnExistingStreamToThem) {
  struct Outcome {
    bus::StreamInfo limited, before_update, updated, queue_updated;
  };
  auto got = run_on_runtime([&]() -> asio::awaitable<Outcome> {
    auto client = co_await server_.connect();
    auto js = must(client.jetstream());
    Outcome out;
    bus::StreamConfig limited = stream_config("LIMITED", "limited.a");
    limited.limits.max_messages = 3;
    (void)must(co_await js.get_or_create_stream(std::move(limited)));
    (void)must(co_await js.get_or_create_stream(stream_config("OLD", "old.a")));
    bus::StreamConfig queue = stream_config("QUEUE", "queue.a");
    queue.retention = bus::Retention::WorkQueue;
    (void)must(co_await js.get_or_create_stream(std::move(queue)));
    for (int i = 0; i < 5; ++i) {
      (void)must(co_await js.publish("limited.a", std::to_string(i), {}, 5s));
      (void)must(co_await js.publish("old.a", std::to_string(i), {}, 5s));
      (void)must(co_await js.publish("queue.a", std::to_string(i), {}, 5s));
    }
    out.limited = must(co_await js.get_or_create_stream(stream_config("LIMITED", "unused")));
    out.before_update = must(co_await js.get_or_create_stream(stream_config("OLD", "unused")));
    bus::StreamConfig update = stream_config("OLD", "old.a", "old.b");
    update.limits = {.max_messages = 2, .max_bytes = 1 << 20, .max_age = std::chrono::hours(1)};
    out.updated = must(co_await js.update_stream(std::move(update)));
    bus::StreamConfig queue_update = stream_config("QUEUE", "queue.a");
    queue_update.limits.max_messages = 4;
    out.queue_updated = must(co_await js.update_stream(std::move(queue_update)));
    co_return out;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->limited.messages, 3u);
  EXPECT_EQ(got->limited.first_sequence, 3u);
  EXPECT_EQ(got->limited.limits, (bus::StreamLimits{.max_messages = 3}));
  EXPECT_EQ(got->before_update.messages, 5u);
  EXPECT_EQ(got->before_update.limits, bus::StreamLimits{});
  EXPECT_GT(got->before_update.bytes, got->updated.bytes);
  EXPECT_EQ(got->updated.messages, 2u);
  EXPECT_EQ(got->updated.first_sequence, 4u);
  EXPECT_GT(got->updated.bytes, 0u);
  EXPECT_EQ(got->updated.subjects, (std::vector<std::string>{"old.a", "old.b"}));
  EXPECT_EQ(got->updated.limits,
            (bus::StreamLimits{.max_messages = 2, .max_bytes = 1 << 20, .max_age = std::chrono::hours(1)}));
  EXPECT_EQ(got->updated.retention, bus::Retention::Limits);
  EXPECT_EQ(got->queue_updated.retention, bus::Retention::WorkQueue);
  EXPECT_EQ(got->queue_updated.messages, 4u);
}

TEST_F(BusTest, DurablePullConsumerRedeliversANakAndForgetsAnAck) {
  struct Outcome {
    std::vector<std::string> seen;
    std::string msg_id;
    std::uint64_t pending_after = 99;
    std::int64_t max_deliver = 0;
    bool duplicate_flag = false;
  };
  auto got = run_on_runtime([&]() -> asio::awaitable<Outcome> {
    auto client = co_await server_.connect();
    auto js = must(client.jetstream());
    (void)must(co_await js.get_or_create_stream(stream_config("WORK", "work.*")));
    auto info = must(co_await js.get_or_create_consumer("WORK", bus::ConsumerConfig("work-consumer", 5)));
    Outcome out;
    out.max_deliver = info.max_deliver;
    (void)must(co_await js.publish("work.one", "first", header("Nats-Msg-Id", "id-1"), 5s));
    // The same id inside the duplicate window is stored once.
    out.duplicate_flag =
        must(co_await js.publish("work.one", "first", header("Nats-Msg-Id", "id-1"), 5s)).duplicate;
    (void)must(co_await js.publish("work.two", "second", {}, 5s));

    auto pull = must(co_await js.pull_subscribe("WORK", "work-consumer", {10, 1s, 0ms}));
    for (int i = 0; i < 3; ++i) {
      auto item = co_await pull.next();
      if (!item) throw std::runtime_error("sequence ended");
      auto m = must(std::move(*item));
      out.seen.emplace_back(m.data());
      if (i == 0) {
        out.msg_id = m.header("Nats-Msg-Id").value_or("");
        if (!m.nak()) throw std::runtime_error("nak failed");
      } else if (!m.ack()) {
        throw std::runtime_error("ack failed");
      }
    }
    // The same durable, looked up again, reports nothing left to deliver.
    out.pending_after =
        must(co_await js.get_or_create_consumer("WORK", bus::ConsumerConfig("work-consumer", 5))).pending;
    co_return out;
  });
  ASSERT_TRUE(got.has_value());
  // The nak'd first message comes back before or after the second one.
  ASSERT_EQ(got->seen.size(), 3u);
  EXPECT_EQ(got->seen[0], "first");
  EXPECT_EQ(std::count(got->seen.begin(), got->seen.end(), "first"), 2);
  EXPECT_EQ(std::count(got->seen.begin(), got->seen.end(), "second"), 1);
  EXPECT_EQ(got->msg_id, "id-1");
  EXPECT_TRUE(got->duplicate_flag);
  EXPECT_EQ(got->max_deliver, 5);
  EXPECT_EQ(got->pending_after, 0u);
}

TEST_F(BusTest, PublishToASubjectWithoutStreamFailsAtOnce) {
  auto got = run_on_runtime(
      [&]() -> asio::awaitable<std::string> {
        auto client = co_await server_.connect();
        auto js = must(client.jetstream());
        auto r = co_await js.publish("nobody.stores.this", "x", {}, 5s);
        co_return r ? std::string("acknowledged") : r.error().message;
      },
      3s);
  ASSERT_TRUE(got.has_value()) << "the missing stream was not reported at once";
  EXPECT_NE(*got, "acknowledged");
}

TEST_F(BusTest, KeyValueBucketIsCreatedWhenMissingAndTakesPuts) {
  struct Outcome {
    std::string open_error;
    std::uint64_t rev1 = 0, rev2 = 0;
    bool reopened = false;
  };
  auto got = run_on_runtime([&]() -> asio::awaitable<Outcome> {
    auto client = co_await server_.connect();
    auto js = must(client.jetstream());
    Outcome out;
    auto missing = co_await js.key_value("TELEMETRY");
    out.open_error = missing ? "" : missing.error().message;
    auto kv = must(co_await js.get_or_create_key_value("TELEMETRY"));
    out.rev1 = must(co_await kv.put("node.a", "{\"x\":1}"));
    out.rev2 = must(co_await kv.put("node.a", "{\"x\":2}"));
    out.reopened = (co_await js.key_value("TELEMETRY")).ok();
    co_return out;
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->open_error.empty());
  EXPECT_EQ(got->rev1, 1u);
  EXPECT_EQ(got->rev2, 2u);
  EXPECT_TRUE(got->reopened);
}

TEST_F(BusTest, ConnectionSurvivesAServerRestartOnTheSameStore) {
  auto got = run_on_runtime([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await server_.connect();
    auto js = must(client.jetstream());
    (void)must(co_await js.get_or_create_stream(stream_config("KEEP", "keep.it")));
    (void)must(co_await js.publish("keep.it", "stored", {}, 5s));
    auto sub = must(client.subscribe("after.restart", ex));
    auto restart = [&] {
      server_.stop();
      if (!server_.start().ok()) throw std::runtime_error("restart failed");
    };
    co_await fenlatch_core::runtime::run_blocking(std::move(restart));
    // The client reconnects on its own; the subscription is renewed with it.
    for (int i = 0; i < 500; ++i) {
      if (!client.publish("after.restart", "hi").ok()) co_return "publish failed";
      auto m = co_await (sub.next() || fenlatch_core::runtime::sleep_for(20ms));
      if (m.index() == 0) {
        auto info = must(co_await js.get_or_create_stream(stream_config("KEEP", "ignored")));
        co_return "stored=" + std::to_string(info.messages);
      }
    }
    co_return "no message after restart";
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "stored=1");
}

}  // namespace

namespace {

TEST_F(BusTest, ADroppedPullSubscriptionLeavesTheServerAndItsDurableConsumerStays) {
  struct Outcome {
    std::uint64_t before = 0;
    std::vector<std::uint64_t> after_each;
    std::uint64_t pending = 0;
    std::string delivered;
  };
  auto got = run_on_runtime([&]() -> asio::awaitable<Outcome> {
    auto client = co_await server_.connect();
    auto js = must(client.jetstream());
    (void)must(co_await js.get_or_create_stream(stream_config("RESUMED", "resumed.*")));
    (void)must(co_await js.get_or_create_consumer("RESUMED", bus::ConsumerConfig("resumed-consumer", 5)));
    Outcome out;
    {
      // The first subscription registers; each later one replaces a
      // dropped one, as the worker's consumer does on every resume.
      auto first = must(co_await js.pull_subscribe("RESUMED", "resumed-consumer", {10, 1s, 0ms}));
      fenlatch_core::Status flushed = co_await client.flush();
      if (!flushed) throw std::runtime_error(flushed.error().message);
      out.before = server_.subscription_count().value_or(0);
    }
    for (int i = 0; i < 5; ++i) {
      auto pull = must(co_await js.pull_subscribe("RESUMED", "resumed-consumer", {10, 1s, 0ms}));
      // The server has had the new subscription and the old one's end
      // (sent before it, on the same connection) once the flush returns.
      fenlatch_core::Status flushed = co_await client.flush();
      if (!flushed) throw std::runtime_error(flushed.error().message);
      out.after_each.push_back(server_.subscription_count().value_or(0));
    }
    // The durable consumer is still there and still delivers.
    (void)must(co_await js.publish("resumed.one", "after the resumes", {}, 5s));
    auto pull = must(co_await js.pull_subscribe("RESUMED", "resumed-consumer", {10, 1s, 0ms}));
    auto item = co_await pull.next();
    if (item && item->ok()) {
      out.delivered = std::string((*item)->data());
      (void)(*item)->ack();
    }
    out.pending = must(co_await js.consumer_info("RESUMED", "resumed-consumer")).pending;
    co_return out;
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_GT(got->before, 0u);
  // A subscription left registered would add one per round.
  for (std::size_t i = 0; i < got->after_each.size(); ++i) {
    EXPECT_EQ(got->after_each[i], got->before) << "round " << i;
  }
  EXPECT_EQ(got->delivered, "after the resumes");
  EXPECT_EQ(got->pending, 0u);
}

}  // namespace
