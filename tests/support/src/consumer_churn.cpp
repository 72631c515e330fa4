#include "fenlatch_test/consumer_churn.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/support.hpp"

namespace bus = fenlatch_core::bus;
using namespace std::chrono_literals;

namespace fenlatch_test {

std::string change_name(ConsumerChange change) {
  switch (change) {
    case ConsumerChange::DeletedOnce:
      return "DeletedOnce";
    case ConsumerChange::DeletedRepeatedly:
      return "DeletedRepeatedly";
    case ConsumerChange::ReplacedOnce:
      return "ReplacedOnce";
    case ConsumerChange::ReplacedRepeatedly:
      return "ReplacedRepeatedly";
  }
  return "Unknown";
}

std::vector<ConsumerChange> every_consumer_change() {
  return {ConsumerChange::DeletedOnce, ConsumerChange::DeletedRepeatedly, ConsumerChange::ReplacedOnce,
          ConsumerChange::ReplacedRepeatedly};
}

std::string change_row_name(const ::testing::TestParamInfo<ConsumerChange>& row) { return change_name(row.param); }

std::vector<std::string> words_after(const std::string& text, const std::string& prefix, const std::string& ends) {
  std::vector<std::string> words;
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const auto from = at + prefix.size();
    words.push_back(text.substr(from, text.find_first_of(ends, from) - from));
  }
  return words;
}

namespace {

// Deletes the consumer and, for a replacement, makes one of its name with
// the other filter; the program may make its own in between, which is then
// deleted again. A deletion the server turns down while the program is
// making the consumer again (its store still being written: "directory not
// empty") is asked for again. The failure's text, empty when the change was
// made.
std::string change_consumer(BusPeer& peer, const ChurnedProgram& program, bool replace) {
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string stream = program.stream;
    const std::string durable = program.durable;
    auto deleted = peer.call([stream, durable](bus::Client& client) -> asio::awaitable<fenlatch_core::Status> {
      auto js = client.jetstream();
      if (!js) co_return js.error();
      std::string s = stream;
      std::string d = durable;
      co_return co_await js->delete_consumer(std::move(s), std::move(d));
    });
    // Already gone (the program is making it again) is as good as deleted.
    if (!deleted.ok() && deleted.error().message.find("(JetStream error 10014)") == std::string::npos) {
      failure = "delete: " + deleted.error().message;
      continue;
    }
    if (!replace) return "";
    bus::ConsumerConfig other(program.durable);
    other.filter_subject = program.other_filter;
    auto made = peer.ensure_consumer(program.stream, other);
    if (made.ok() && made->filter_subject == program.other_filter) return "";
    failure = "the replacement never stood: the program's consumer was made first each time";
  }
  return failure;
}

std::size_t count_of(const std::vector<std::string>& all, const std::string& marker) {
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), marker));
}

// Whether every command sent shows among what the program did.
bool all_handled(const std::vector<std::string>& handled, const std::vector<std::string>& sent) {
  const bool anonymous = std::all_of(handled.begin(), handled.end(), [](const auto& m) { return m.empty(); });
  if (anonymous) return handled.size() >= sent.size();
  return std::all_of(sent.begin(), sent.end(), [&](const auto& m) { return count_of(handled, m) >= 1; });
}

}  // namespace

ChurnFigures run_consumer_churn(const NatsServer& server, const ChurnedProgram& program, ConsumerChange change) {
  ChurnFigures figures;
  BusPeer peer(server);
  auto stands_as_own = [&] {
    auto info = peer.consumer_info(program.stream, program.durable);
    return info.ok() && info->filter_subject == program.own_filter && info->explicit_ack;
  };
  EXPECT_TRUE(wait_until(stands_as_own, 30s, 20ms)) << program.output();
  std::vector<std::string> sent;
  auto store = [&](const std::string& marker) {
    const std::string failed = program.send(marker);
    EXPECT_EQ(failed, "") << "storing " << marker;
    if (failed.empty()) sent.push_back(marker);
  };
  auto handled_all = [&](std::chrono::milliseconds limit) {
    return wait_until([&] { return all_handled(program.handled(), sent); }, limit, 50ms);
  };
  // What handling one command costs the program (a download and its check,
  // a backup): the commands handled while the consumer changes are work,
  // not spinning.
  const long before_from = cpu_ticks(program.pid);
  store("before-the-changes");
  EXPECT_TRUE(handled_all(30s)) << program.output();
  const long per_command_ticks = cpu_ticks(program.pid) - before_from;

  const bool repeated =
      change == ConsumerChange::DeletedRepeatedly || change == ConsumerChange::ReplacedRepeatedly;
  const bool replace = change == ConsumerChange::ReplacedOnce || change == ConsumerChange::ReplacedRepeatedly;
  const std::chrono::milliseconds window = repeated ? 20s : 5s;
  const long idle_from = cpu_ticks(program.pid);
  std::this_thread::sleep_for(window);
  figures.idle_ticks = cpu_ticks(program.pid) - idle_from;

  const auto start = std::chrono::steady_clock::now();
  const long churn_from = cpu_ticks(program.pid);
  auto last_change = start;
  for (int n = 0;; ++n) {
    const std::string failed = change_consumer(peer, program, replace);
    EXPECT_EQ(failed, "") << "change " << n << "\n" << program.output();
    last_change = std::chrono::steady_clock::now();
    // A command stored right after a change, every 2 s: the program meets
    // it on whatever consumer stands then.
    if (n % 4 == 0) store("during-the-changes-" + std::to_string(n));
    const auto next = start + (n + 1) * 500ms;
    if (!repeated || next >= start + window) break;
    std::this_thread::sleep_until(next);
  }
  const bool back = wait_until(stands_as_own, 30s, 10ms);
  figures.back = ms_since(last_change);
  EXPECT_TRUE(back) << program.output();
  EXPECT_LE(figures.back, 5s) << "the consumer stood as the program's only after " << figures.back.count() << " ms\n"
                              << program.output();
  if (std::chrono::steady_clock::now() < start + window) std::this_thread::sleep_until(start + window);
  figures.churn_ticks = cpu_ticks(program.pid) - churn_from;
  const auto churned = ms_since(start);
  // A spinning reader takes a whole processor (or what the machine's load
  // leaves of one); making a consumer again every half second takes next
  // to nothing.
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long during = static_cast<long>(sent.size()) - 1;
  const long allowed = 2 * figures.idle_ticks * churned.count() / window.count() +
                       2 * per_command_ticks * during + ticks_per_second * churned.count() / 10000 +
                       ticks_per_second / 5;
  EXPECT_GE(figures.idle_ticks, 0);
  EXPECT_LE(figures.churn_ticks, allowed) << "idle " << figures.idle_ticks << " ticks in " << window.count()
                                          << " ms, " << figures.churn_ticks << " ticks in " << churned.count()
                                          << " ms of changes with " << during << " commands of "
                                          << per_command_ticks << " ticks each\n"
                                          << program.output();

  store("after-the-changes");
  const auto stored_after = std::chrono::steady_clock::now();
  EXPECT_TRUE(handled_all(120s)) << program.output();
  std::printf("consumer back %lld ms after the last change; processor %ld ticks idle, %ld over the changes\n",
              static_cast<long long>(figures.back.count()), figures.idle_ticks, figures.churn_ticks);
  ::testing::Test::RecordProperty("handled_after_last_ms", static_cast<int>(ms_since(stored_after).count()));
  ::testing::Test::RecordProperty("back_after_last_change_ms", static_cast<int>(figures.back.count()));
  ::testing::Test::RecordProperty("idle_ticks", static_cast<int>(figures.idle_ticks));
  ::testing::Test::RecordProperty("churn_ticks", static_cast<int>(figures.churn_ticks));
  EXPECT_TRUE(peer.wait_consumer_settled(program.stream, program.durable, 60s)) << program.output();

  // Nothing lost, nothing twice.
  const std::vector<std::string> handled = program.handled();
  const bool anonymous = std::all_of(handled.begin(), handled.end(), [](const auto& m) { return m.empty(); });
  if (anonymous) {
    // Work the program does apart from its consumer (a plain subscription's
    // run) may end after the consumer settled: the count may still rise to
    // what was sent, never past it.
    wait_until([&] { return program.handled().size() >= sent.size(); }, 10s, 20ms);
    EXPECT_EQ(program.handled().size(), sent.size()) << program.output();
  } else {
    for (const auto& marker : sent) {
      EXPECT_EQ(count_of(handled, marker), 1u) << marker << "\n" << program.output();
    }
    EXPECT_EQ(handled.size(), sent.size()) << program.output();
  }
  return figures;
}

}  // namespace fenlatch_test
