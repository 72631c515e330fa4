#include "fenlatch_test/set_up_faults.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "fenlatch_core/durable_consumer.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"

namespace fenlatch_test {

namespace bus = fenlatch_core::bus;
using fenlatch_core::Status;
using namespace std::chrono_literals;

namespace {

constexpr fenlatch_core::log::Target LOG{"set_up_faults"};

// Commands the earlier run handled, and the ones it left: one delivered and
// not acknowledged (it died working on it) where the set-up resumes such a
// delivery, the rest never delivered.
constexpr int HANDLED = 3;
constexpr int UNHANDLED = 3;

// What the earlier run left at the server.
enum class Leftover {
  // The stream with the earlier run's messages, and its consumer.
  StreamAndConsumer,
  // The same without the consumer: a re-make that died between its delete
  // and its add.
  ConsumerLost,
  // Nothing: the first start on this server (commands come after it).
  Nothing,
};

const char* leftover_name(Leftover l) {
  switch (l) {
    case Leftover::StreamAndConsumer:
      return "stream and consumer left";
    case Leftover::ConsumerLost:
      return "consumer lost";
    case Leftover::Nothing:
      return "nothing left";
  }
  return "?";
}

const char* fate_name(bus::ApiCallFate f) {
  switch (f) {
    case bus::ApiCallFate::Go:
      return "go";
    case bus::ApiCallFate::FailBeforeSending:
      return "fails before sending";
    case bus::ApiCallFate::FailAfterAnswer:
      return "fails after the answer (a death there)";
  }
  return "?";
}

template <class T>
T must(fenlatch_core::Result<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().message);
  return std::move(r).value();
}

void must(const Status& s, const std::string& what) {
  if (!s) throw std::runtime_error(what + ": " + s.error().message);
}

// The hook for one run of the set-up: records every call, and gives call
// number `failing` (0 for the first) the fate `fate`.
struct Hook {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::size_t failing = 0;
  bus::ApiCallFate fate = bus::ApiCallFate::Go;
};

class HookInstalled {
 public:
  explicit HookInstalled(std::shared_ptr<Hook> hook) {
    bus::JetStream::set_api_call_hook_for_test([hook](std::string_view call) {
      std::lock_guard lk(hook->mutex);
      hook->calls.emplace_back(call);
      return hook->calls.size() - 1 == hook->failing ? hook->fate : bus::ApiCallFate::Go;
    });
  }
  ~HookInstalled() { bus::JetStream::set_api_call_hook_for_test({}); }
  HookInstalled(const HookInstalled&) = delete;
  HookInstalled& operator=(const HookInstalled&) = delete;
};

// How often each command ran in the consuming program.
using Runs = std::map<std::string, int>;

std::string unhandled_name(const std::string& row, int i) { return row + " unhandled " + std::to_string(i); }
std::string handled_name(const std::string& row, int i) { return row + " handled " + std::to_string(i); }

// Pulls one message on its own (batch of one, so that nothing more is
// delivered behind it).
asio::awaitable<bus::Message> pull_one(bus::PullConsumer& pull) {
  auto item = co_await pull.next();
  if (!item) throw std::runtime_error("the earlier run's pull ended");
  if (!item->ok()) throw std::runtime_error("the earlier run's pull failed: " + item->error().message);
  co_return std::move(item->value());
}

// Commands the program has not seen yet, numbered [from, to).
asio::awaitable<void> publish_unhandled(const NatsServer& server, const SetUpUnderTest& u,
                                        const std::string& row, int from, int to) {
  bus::Client client = co_await server.connect();
  bus::JetStream js = must(client.jetstream(5s), "jetstream");
  for (int i = from; i < to; ++i) {
    std::string subject = u.subject;
    std::string data = unhandled_name(row, i);
    bus::Headers none;
    must(co_await js.publish(std::move(subject), std::move(data), std::move(none), 5s), "publish");
  }
  client.close();
}

// The earlier run: the stream as it left it, the commands it handled
// (recorded as the program records them, and acknowledged), the one it was
// working on when it died, and commands that came after.
asio::awaitable<void> leave_earlier_run(const NatsServer& server, const SetUpUnderTest& u, Leftover leftover,
                                        const std::string& row, bool leave_unhandled = true) {
  bus::Client client = co_await server.connect();
  bus::JetStream js = must(client.jetstream(5s), "jetstream");
  std::string name = u.stream;
  (void)co_await js.delete_stream(std::move(name));
  if (leftover == Leftover::Nothing) {
    client.close();
    co_return;
  }
  if (u.make_earlier) {
    must(co_await u.make_earlier(js), "the earlier version's set-up");
  } else {
    must(co_await u.set_up(js), "the earlier run's set-up");
  }
  // The consumer of an earlier version's stream.
  bus::ConsumerConfig consumer(u.durable, u.max_deliver);
  std::string stream_name = u.stream;
  must(co_await js.get_or_create_consumer(std::move(stream_name), std::move(consumer)), "consumer");
  bus::PullOptions one;
  one.batch = 1;
  one.expires = 5s;
  one.heartbeat = 0ms;
  std::string pull_stream = u.stream;
  std::string pull_durable = u.durable;
  bus::PullConsumer pull =
      must(co_await js.pull_subscribe(std::move(pull_stream), std::move(pull_durable), one),
           "the earlier run's pull");
  for (int i = 0; i < HANDLED; ++i) {
    std::string subject = u.subject;
    std::string data = handled_name(row, i);
    bus::Headers none;
    must(co_await js.publish(std::move(subject), std::move(data), std::move(none), 5s), "publish");
    bus::Message msg = co_await pull_one(pull);
    must(co_await bus::acknowledge_handled(msg, u.handled.get(), LOG), "acknowledge");
  }
  // Every acknowledgement is in before the earlier run goes.
  must(co_await client.flush(), "flush");
  int left = UNHANDLED;
  if (u.resumes_unacknowledged && leave_unhandled) {
    std::string subject = u.subject;
    std::string data = unhandled_name(row, 0);
    bus::Headers none;
    must(co_await js.publish(std::move(subject), std::move(data), std::move(none), 5s), "publish");
    bus::Message in_hand = co_await pull_one(pull);
    (void)in_hand;
    --left;
  }
  client.close();
  if (leftover == Leftover::ConsumerLost) {
    bus::Client again = co_await server.connect();
    bus::JetStream js2 = must(again.jetstream(5s), "jetstream");
    std::string s = u.stream;
    std::string d = u.durable;
    must(co_await js2.delete_consumer(std::move(s), std::move(d)), "deleting the consumer");
    again.close();
  }
  // Commands that came while the program was away.
  if (leave_unhandled) co_await publish_unhandled(server, u, row, UNHANDLED - left, UNHANDLED);
}

// What one row saw.
struct Outcome {
  std::vector<std::string> calls;
  Status faulty;
  Status clean;
  Runs runs;
  bool settled = false;
  std::optional<bus::StreamInfo> stream;
  std::optional<bus::ConsumerInfo> consumer;
};

// What the consuming program shares with the row.
struct Consumed {
  std::mutex mutex;
  Runs runs;
};

// Consumes from `pull` as the program does, on a task of its own: each
// message counted as run, recorded as handled in the guard's record and
// acknowledged; a message the record holds is settled unrun.
std::shared_ptr<Consumed> consume_as_the_program(const asio::any_io_executor& ex,
                                                 std::shared_ptr<bus::PullConsumer> pull,
                                                 bus::HandledGuard guard) {
  auto consumed = std::make_shared<Consumed>();
  auto handled = guard.handled;
  bus::MessageHandler handle = [consumed, handled](bus::Message& msg) -> asio::awaitable<void> {
    {
      std::lock_guard lk(consumed->mutex);
      ++consumed->runs[std::string(msg.data())];
    }
    (void)co_await bus::acknowledge_handled(msg, handled.get(), LOG);
  };
  asio::co_spawn(
      ex,
      [pull, handle, guard]() -> asio::awaitable<void> {
        (void)co_await bus::consume_one_at_a_time(*pull, LOG, handle, 10s, false, guard);
      },
      asio::detached);
  return consumed;
}

// Whether every unhandled command of `row` has run.
bool all_unhandled_ran(Consumed& consumed, const std::string& row) {
  std::lock_guard lk(consumed.mutex);
  for (int i = 0; i < UNHANDLED; ++i) {
    if (consumed.runs.count(unhandled_name(row, i)) == 0) return false;
  }
  return true;
}

// Waits until every unhandled command ran and the consumer has nothing left
// to deliver and nothing waiting for an acknowledgement (nothing can come
// again then), and looks at what ran and at the stream and the consumer.
asio::awaitable<void> settle_and_look(const bus::JetStream& js, const SetUpUnderTest& u,
                                      const std::string& row, const std::function<bool()>& all_ran,
                                      Consumed& consumed, Outcome& out) {
  (void)row;
  // Beyond the acknowledgement wait (30 s) of a delivery the old server
  // made: whatever the server or the reader does, it comes by then.
  const auto deadline = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (all_ran()) {
      std::string s = u.stream;
      std::string d = u.durable;
      auto info = co_await js.consumer_info(std::move(s), std::move(d));
      if (info && info->pending == 0 && info->ack_pending == 0) {
        out.settled = true;
        break;
      }
    }
    co_await fenlatch_core::runtime::sleep_for(20ms);
  }
  {
    std::lock_guard lk(consumed.mutex);
    out.runs = consumed.runs;
  }
  std::string s = u.stream;
  auto stream = co_await js.stream_info(std::move(s));
  if (stream) out.stream = *stream;
  std::string s2 = u.stream;
  std::string d2 = u.durable;
  auto consumer = co_await js.consumer_info(std::move(s2), std::move(d2));
  if (consumer) out.consumer = *consumer;
}

asio::awaitable<Outcome> run_row(const NatsServer& server, const SetUpUnderTest& u, Leftover leftover,
                                 std::size_t failing, bus::ApiCallFate fate, const std::string& row) {
  co_await leave_earlier_run(server, u, leftover, row);
  Outcome out;
  {
    // The program's start, with step `failing` of its set-up given `fate`.
    bus::Client client = co_await server.connect();
    bus::JetStream js = must(client.jetstream(5s), "jetstream");
    auto hook = std::make_shared<Hook>();
    hook->failing = failing;
    hook->fate = fate;
    {
      HookInstalled installed(hook);
      out.faulty = co_await u.set_up(js);
    }
    out.calls = hook->calls;
    // Ended there (its set-up failed and it exits, or it was killed): the
    // next start runs on a connection of its own.
    client.close();
  }
  bus::Client client = co_await server.connect();
  bus::JetStream js = must(client.jetstream(5s), "jetstream");
  out.clean = co_await u.set_up(js);
  if (!out.clean) {
    client.close();
    co_return out;
  }
  if (leftover == Leftover::Nothing) co_await publish_unhandled(server, u, row, 0, UNHANDLED);

  // The program consumes as it does: its record settles what it handled.
  bus::PullOptions pull_options;
  pull_options.expires = 2s;
  pull_options.heartbeat = 0ms;
  std::string pull_stream = u.stream;
  std::string pull_durable = u.durable;
  auto pull = std::make_shared<bus::PullConsumer>(must(
      co_await js.pull_subscribe(std::move(pull_stream), std::move(pull_durable), pull_options), "pull"));
  bus::HandledGuard guard;
  guard.handled = u.handled;
  if (u.handled) guard.js = js;
  auto ex = co_await asio::this_coro::executor;
  auto consumed = consume_as_the_program(ex, pull, guard);
  auto all_ran = [&] { return all_unhandled_ran(*consumed, row); };
  co_await settle_and_look(js, u, row, all_ran, *consumed, out);
  client.close();
  co_return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The row's checks; false when the row could not run at all.
bool check_row(const SetUpUnderTest& u, Leftover leftover, bus::ApiCallFate fate, const std::string& row,
               const Outcome& out) {
  if (fate == bus::ApiCallFate::Go) {
    EXPECT_TRUE(out.faulty.ok()) << row << ": " << out.faulty.error().message;
  } else {
    EXPECT_FALSE(out.faulty.ok()) << row << ": the set-up went on past its failed step";
  }
  EXPECT_TRUE(out.clean.ok()) << row << ": the next start's set-up failed: " << out.clean.error().message;
  if (!out.clean) return false;
  EXPECT_TRUE(out.settled) << row << ": the consumer did not settle everything within 45 s";
  for (int i = 0; i < UNHANDLED; ++i) {
    const std::string name = unhandled_name(row, i);
    const auto it = out.runs.find(name);
    EXPECT_EQ(it == out.runs.end() ? 0 : it->second, 1) << row << ": " << name;
  }
  if (leftover != Leftover::Nothing) {
    for (int i = 0; i < HANDLED; ++i) {
      const std::string name = handled_name(row, i);
      EXPECT_EQ(out.runs.count(name), 0u) << row << ": " << name << " ran again";
    }
  }
  EXPECT_EQ(out.runs.size(), static_cast<std::size_t>(UNHANDLED)) << row << ": something else ran";
  EXPECT_TRUE(out.stream.has_value()) << row << ": no stream";
  if (out.stream) {
    EXPECT_EQ(sorted(out.stream->subjects), sorted(u.subjects)) << row;
    EXPECT_EQ(out.stream->retention, u.retention) << row;
    EXPECT_TRUE(out.stream->limits == u.limits) << row << ": limits";
  }
  EXPECT_TRUE(out.consumer.has_value()) << row << ": no consumer";
  if (out.consumer) {
    EXPECT_EQ(out.consumer->max_deliver, u.max_deliver) << row;
  }
  return true;
}

// Publishes `data` on `u.subject`, trying again (bounded) while the
// connection has not come back yet.
asio::awaitable<void> publish_when_back(const bus::JetStream& js, const SetUpUnderTest& u,
                                        const std::string& data) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::string subject = u.subject;
    std::string payload = data;
    // A publish whose acknowledgement was lost is stored once all the same.
    bus::Headers id{{"Nats-Msg-Id", data}};
    auto sent = co_await js.publish(std::move(subject), std::move(payload), std::move(id), 2s);
    if (sent) co_return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("publish: " + sent.error().message);
    co_await fenlatch_core::runtime::sleep_for(50ms);
  }
}

// The re-make the program's reader makes once its connection has come back
// from a killed server that had handed out a command the reader never
// received (to a pull request that stood ahead of its own), with step
// `failing` of it given `fate`; the reader goes on as the program's does.
asio::awaitable<Outcome> run_remake_row(NatsServer& server, const SetUpUnderTest& u, std::size_t failing,
                                        bus::ApiCallFate fate, const std::string& row) {
  Outcome out;
  // An earlier run handled some commands.
  {
    bus::Client client = co_await server.connect();
    bus::JetStream js = must(client.jetstream(5s), "jetstream");
    std::string name = u.stream;
    (void)co_await js.delete_stream(std::move(name));
    client.close();
  }
  co_await leave_earlier_run(server, u, Leftover::StreamAndConsumer, row, /*leave_unhandled=*/false);
  {
    // A request ahead of the program's takes the next command and never
    // settles it.
    bus::Client ahead = co_await server.connect();
    bus::JetStream js = must(ahead.jetstream(5s), "jetstream");
    std::string subject = u.subject;
    std::string data = unhandled_name(row, 0);
    bus::Headers none;
    auto stored =
        must(co_await js.publish(std::move(subject), std::move(data), std::move(none), 5s), "publish");
    std::string next = "$JS.API.CONSUMER.MSG.NEXT." + u.stream + "." + u.durable;
    std::string ask = R"({"batch":1,"no_wait":true})";
    auto taken = must(co_await ahead.request(std::move(next), std::move(ask), 5s), "the request ahead");
    if (std::string(taken.data()) != unhandled_name(row, 0))
      throw std::runtime_error("the request ahead took nothing");
    // The killed server comes back with that delivery on record.
    const bool kept = co_await wait_until_async(
        [&] { return server.stored_delivered_sequence(u.stream, u.durable) == stored.sequence; }, 20s);
    if (!kept) throw std::runtime_error("the server did not store the delivery");
    ahead.close();
  }
  // The program, reading.
  bus::Client client = co_await server.connect();
  bus::JetStream js = must(client.jetstream(5s), "jetstream");
  bus::PullOptions pull_options;
  pull_options.expires = 1s;
  pull_options.heartbeat = 0ms;
  std::string pull_stream = u.stream;
  std::string pull_durable = u.durable;
  bus::PullConsumer::SetUp set_up = [js, set = u.set_up] { return set(js); };
  auto pull = std::make_shared<bus::PullConsumer>(
      must(co_await js.pull_subscribe(std::move(pull_stream), std::move(pull_durable), pull_options,
                                      std::move(set_up)),
           "pull"));
  bus::HandledGuard guard;
  guard.handled = u.handled;
  auto ex = co_await asio::this_coro::executor;
  auto consumed = consume_as_the_program(ex, pull, guard);
  auto all_ran = [&] { return all_unhandled_ran(*consumed, row); };
  {
    auto hook = std::make_shared<Hook>();
    hook->failing = failing;
    hook->fate = fate;
    {
      // Only the reader's own calls go through the hook meanwhile.
      HookInstalled installed(hook);
      auto replace = [&server] { return server.replace(ServerLoss::Killed); };
      must(co_await fenlatch_core::runtime::run_blocking(std::move(replace)), "restarting the server");
      for (int i = 1; i < UNHANDLED; ++i) co_await publish_when_back(js, u, unhandled_name(row, i));
      // The hook stays for the reader's own calls until everything ran (or
      // a while: what is late is waited for below).
      (void)co_await wait_until_async(all_ran, 20s);
    }
    std::lock_guard lk(hook->mutex);
    out.calls = hook->calls;
  }
  co_await settle_and_look(js, u, row, all_ran, *consumed, out);
  client.close();
  co_return out;
}

// A row's outcome; nothing when it failed to run (the failure is reported).
template <class F>
std::optional<Outcome> guarded(const std::string& row, F run) {
  try {
    std::optional<Outcome> out = run();
    if (!out) ADD_FAILURE() << row << ": did not end within 60 s";
    return out;
  } catch (const std::exception& e) {
    ADD_FAILURE() << row << ": " << e.what();
    return std::nullopt;
  }
}

}  // namespace

int run_set_up_fault_table(const NatsServer& server, const SetUpUnderTest& u) {
  int rows = 0;
  const Leftover leftovers[] = {Leftover::StreamAndConsumer, Leftover::ConsumerLost, Leftover::Nothing};
  for (Leftover leftover : leftovers) {
    // A clean run first, to learn the steps of the set-up from this state.
    const std::string clean_row = std::string(leftover_name(leftover)) + ", clean";
    auto counted = guarded(clean_row, [&] {
      return run_on_runtime(
          [&] { return run_row(server, u, leftover, SIZE_MAX, bus::ApiCallFate::Go, clean_row); }, 60s);
    });
    ++rows;
    if (!counted) continue;
    if (!check_row(u, leftover, bus::ApiCallFate::Go, clean_row, *counted)) continue;
    EXPECT_FALSE(counted->calls.empty()) << clean_row << ": the set-up made no call";
    std::string steps;
    for (const auto& c : counted->calls) steps += (steps.empty() ? "" : ", ") + c;
    std::printf("%s: the set-up's steps are [%s]\n", leftover_name(leftover), steps.c_str());
    const bus::ApiCallFate fates[] = {bus::ApiCallFate::FailBeforeSending, bus::ApiCallFate::FailAfterAnswer};
    for (std::size_t step = 0; step < counted->calls.size(); ++step) {
      for (bus::ApiCallFate fate : fates) {
        const std::string row = std::string(leftover_name(leftover)) + ", step " + std::to_string(step + 1) +
                                " " + counted->calls[step] + " of [" + steps + "] " + fate_name(fate);
        auto out = guarded(row, [&] {
          return run_on_runtime([&] { return run_row(server, u, leftover, step, fate, row); }, 60s);
        });
        ++rows;
        if (!out) continue;
        EXPECT_GT(out->calls.size(), step) << row << ": the set-up took another way";
        if (out->calls.size() > step) {
          EXPECT_EQ(out->calls[step], counted->calls[step]) << row;
        }
        check_row(u, leftover, fate, row, *out);
      }
    }
  }
  return rows;
}

int run_remake_fault_table(NatsServer& server, const SetUpUnderTest& u) {
  int rows = 0;
  const std::string clean_row = "re-make after a killed server, clean";
  auto counted = guarded(clean_row, [&] {
    return run_on_runtime(
        [&] { return run_remake_row(server, u, SIZE_MAX, bus::ApiCallFate::Go, clean_row); }, 90s);
  });
  ++rows;
  if (!counted || !check_row(u, Leftover::StreamAndConsumer, bus::ApiCallFate::Go, clean_row, *counted)) {
    return rows;
  }
  std::string steps;
  for (const auto& c : counted->calls) steps += (steps.empty() ? "" : ", ") + c;
  std::printf("re-make after a killed server: the reader's steps are [%s]\n", steps.c_str());
  EXPECT_NE(std::find(counted->calls.begin(), counted->calls.end(), "CONSUMER.DELETE"), counted->calls.end())
      << clean_row << ": the reader made no re-make (steps [" << steps << "])";
  const bus::ApiCallFate fates[] = {bus::ApiCallFate::FailBeforeSending, bus::ApiCallFate::FailAfterAnswer};
  for (std::size_t step = 0; step < counted->calls.size(); ++step) {
    for (bus::ApiCallFate fate : fates) {
      const std::string row = "re-make after a killed server, step " + std::to_string(step + 1) + " " +
                              counted->calls[step] + " of [" + steps + "] " + fate_name(fate);
      auto out = guarded(row, [&] {
        return run_on_runtime([&] { return run_remake_row(server, u, step, fate, row); }, 90s);
      });
      ++rows;
      if (out) check_row(u, Leftover::StreamAndConsumer, bus::ApiCallFate::Go, row, *out);
    }
  }
  return rows;
}

}  // namespace fenlatch_test
