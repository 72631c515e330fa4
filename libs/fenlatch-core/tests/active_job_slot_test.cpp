#include "fenlatch_core/active_job_slot.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/support.hpp"

namespace jobs = fenlatch_core::jobs;
namespace rt = fenlatch_core::runtime;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

enum class Op {
  Claim,           // claim_for_backup(id); expect_ok: granted
  Release,         // release_backup_lock(claims[ref]); expect_ok: the slot was freed
  ReleaseForeign,  // release for `id` carrying claims[ref]'s generation
  Stop,            // the stop command: fire the cancel and free the slot
  TakeOver,        // maintenance takes the slot over under `id`
  ClaimPlain,      // claim(id), as maintenance does; expect_ok: granted
  ShutDown,        // the worker is told to stop: its shutdown flag is set
};

struct Step {
  Op op;
  std::string id;
  int ref = 0;
  bool expect_ok = true;
};

using Outcome = std::optional<rt::CancelOutcome>;

struct SlotCase {
  const char* name;
  std::vector<Step> steps;
  std::optional<std::string> holder_at_end;
  std::vector<Outcome> receivers_at_end;  // one per granted Claim, in order
};

const rt::CancelOutcome FIRED = rt::CancelOutcome::Fired;
const rt::CancelOutcome CLOSED = rt::CancelOutcome::Closed;

}  // namespace

TEST(ActiveJobSlot, OnlyTheClaimThatHoldsTheSlotFreesIt) {
  const SlotCase cases[] = {
      {"claim then release", {{Op::Claim, "job-a"}, {Op::Release, "", 0}}, std::nullopt, {CLOSED}},
      {"a second job is refused while one runs",
       {{Op::Claim, "job-a"}, {Op::Claim, "job-b", 0, false}, {Op::Claim, "job-a", 0, false}},
       "job-a",
       {std::nullopt}},
      {"a release for another job leaves the slot alone",
       {{Op::Claim, "job-b"}, {Op::ReleaseForeign, "job-a", 0, false}},
       "job-b",
       {std::nullopt}},
      {"stop, a new start under the same id, then the old job's release",
       {{Op::Claim, "job-default"},
        {Op::Stop},
        {Op::Claim, "job-default"},
        {Op::Release, "", 0, false}},
       "job-default",
       {FIRED, std::nullopt}},
      {"the new job of the same id is still stopped and released by its own claim",
       {{Op::Claim, "scheduled-daily"},
        {Op::Stop},
        {Op::Claim, "scheduled-daily"},
        {Op::Release, "", 0, false},
        {Op::Stop},
        {Op::Release, "", 1, false},
        {Op::Claim, "scheduled-daily"},
        {Op::Release, "", 2}},
       std::nullopt,
       {FIRED, FIRED, CLOSED}},
      {"maintenance takes over: the job's release does nothing, its own frees the slot",
       {{Op::Claim, "scheduled-daily"},
        {Op::TakeOver, "scheduled-maintenance"},
        {Op::Release, "", 0, false},
        {Op::Release, "", 1}},
       std::nullopt,
       {CLOSED}},
      {"maintenance after a job that already gave the slot up leaves the next job alone",
       {{Op::Claim, "scheduled-daily"},
        {Op::Release, "", 0},
        {Op::Claim, "job-default"},
        {Op::TakeOver, "scheduled-maintenance", 0, false},
        {Op::Release, "", 1}},
       std::nullopt,
       {CLOSED, CLOSED}},
      {"maintenance after a job that still runs under a newer claim of the same id is refused",
       {{Op::Claim, "scheduled-daily"},
        {Op::Stop},
        {Op::Claim, "scheduled-daily"},
        {Op::TakeOver, "scheduled-maintenance", 0, false}},
       "scheduled-daily",
       {FIRED, std::nullopt}},
      {"once the worker is stopping, neither a job nor maintenance can take the free slot",
       {{Op::ShutDown}, {Op::Claim, "scheduled-hourly", 0, false}, {Op::ClaimPlain, "job-prune", 0, false}},
       std::nullopt,
       {}},
      {"a job that held the slot before the stop keeps it until it ends",
       {{Op::Claim, "job-a"}, {Op::ShutDown}, {Op::Claim, "job-b", 0, false}, {Op::Release, "", 0},
        {Op::Claim, "job-b", 0, false}},
       std::nullopt,
       {CLOSED}},
      {"a release that arrives twice frees once",
       {{Op::Claim, "job-a"}, {Op::Release, "", 0}, {Op::Release, "", 0, false}},
       std::nullopt,
       {CLOSED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::LogCapture logs;
    auto slot = jobs::make_active_job_slot();
    std::vector<jobs::JobClaim> claims;
    std::vector<rt::CancelReceiver> receivers;
    fenlatch_test::run_async([&]() -> asio::awaitable<void> {
      for (const auto& s : c.steps) {
        const auto released_before = fenlatch_test::occurrences(logs.text(), "[Daemon] Backup lock released for job: ");
        switch (s.op) {
          case Op::Claim: {
            auto locked = co_await slot->lock();
            auto got = locked.claim_for_backup(s.id);
            EXPECT_EQ(got.has_value(), s.expect_ok) << s.id;
            if (got) {
              claims.push_back(got->first);
              receivers.push_back(std::move(got->second));
            }
            break;
          }
          case Op::ClaimPlain: {
            auto locked = co_await slot->lock();
            auto got = locked.claim(s.id);
            EXPECT_EQ(got.has_value(), s.expect_ok) << s.id;
            if (got) claims.push_back(*got);
            break;
          }
          case Op::ShutDown: {
            auto locked = co_await slot->lock();
            locked->shutdown_flag->store(true);
            break;
          }
          case Op::TakeOver: {
            auto locked = co_await slot->lock();
            auto got = locked.hand_over(claims.at(s.ref), s.id);
            EXPECT_EQ(got.has_value(), s.expect_ok) << s.id;
            if (got) claims.push_back(*got);
            break;
          }
          case Op::Stop: {
            auto locked = co_await slot->lock();
            locked.fire_cancel();
            locked.clear();
            break;
          }
          case Op::Release:
          case Op::ReleaseForeign: {
            jobs::JobClaim claim = claims.at(s.ref);
            if (s.op == Op::ReleaseForeign) claim.job_id = s.id;
            co_await jobs::release_backup_lock(claim, slot);
            const auto released = fenlatch_test::occurrences(logs.text(), "[Daemon] Backup lock released for job: ");
            EXPECT_EQ(released - released_before, s.expect_ok ? 1u : 0u) << "release of claim " << s.ref;
            break;
          }
        }
      }
      auto locked = co_await slot->lock();
      EXPECT_EQ(locked->active_job_id, c.holder_at_end);
      if (!c.holder_at_end) {
        EXPECT_FALSE(locked->active_run_id.has_value());
        EXPECT_FALSE(locked->cancel_sender.has_value());
      }
    }());
    ASSERT_EQ(receivers.size(), c.receivers_at_end.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) EXPECT_EQ(receivers[i].poll(), c.receivers_at_end[i]) << i;
  }
}

TEST(ActiveJobSlot, TheLockGuardReleasesHoweverTheJobEnds) {
  enum class End { Normal, Exception, DroppedByATimeLimit };
  for (End end : {End::Normal, End::Exception, End::DroppedByATimeLimit}) {
    SCOPED_TRACE(static_cast<int>(end));
    fenlatch_test::LogCapture logs;
    auto slot = jobs::make_active_job_slot();
    std::optional<rt::CancelReceiver> receiver;
    auto freed = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      jobs::JobClaim claim;
      {
        auto locked = co_await slot->lock();
        auto got = locked.claim_for_backup("job-default");
        claim = got->first;
        receiver.emplace(std::move(got->second));
        locked->active_run_id = "run-7";
      }
      auto job = [&, claim]() -> asio::awaitable<void> {
        jobs::BackupLockGuard guard(claim, slot, ex);
        if (end == End::Exception) throw std::runtime_error("job failed");
        if (end == End::DroppedByATimeLimit) co_await rt::sleep_for(1h);
      };
      try {
        auto ran = co_await (job() || rt::sleep_for(5ms));
        (void)ran;
      } catch (const std::runtime_error&) {
      }
      co_return logs.wait_for(spdlog::level::info, "[Daemon] Backup lock released for job: job-default");
    });
    ASSERT_TRUE(freed.has_value());
    EXPECT_TRUE(*freed);
    EXPECT_EQ(receiver->poll(), rt::CancelOutcome::Closed);
    auto state = fenlatch_test::run_async([&]() -> asio::awaitable<std::optional<std::string>> {
      auto locked = co_await slot->lock();
      EXPECT_FALSE(locked->active_run_id.has_value());
      co_return locked->active_job_id;
    }());
    EXPECT_FALSE(state.has_value());
  }
}

TEST(ActiveJobSlot, RecentRunIdsKeepTheNewestHundred) {
  auto slot = jobs::make_active_job_slot();
  auto ids = fenlatch_test::run_async([&]() -> asio::awaitable<std::deque<std::string>> {
    auto locked = co_await slot->lock();
    for (int i = 0; i < 105; ++i) locked.remember_run_id("r" + std::to_string(i));
    co_return locked->recent_run_ids;
  }());
  ASSERT_EQ(ids.size(), jobs::MAX_RECENT_RUN_IDS);
  EXPECT_EQ(ids.front(), "r5");
  EXPECT_EQ(ids.back(), "r104");
}

TEST(ActiveJobSlot, TheSharedBusHolderHandsOutTheServicesClient) {
  fenlatch_test::NatsServer server;
  ASSERT_TRUE(server.start().ok()) << server.log();
  auto slot = jobs::make_active_job_slot();
  auto got = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<bool> {
    jobs::SharedBusClientHandle holder;
    {
      auto locked = co_await slot->lock();
      holder = locked->shared_bus;
    }
    auto empty = co_await holder->current();
    EXPECT_FALSE(empty.has_value());
    fenlatch_core::bus::Client client = co_await server.connect();
    auto sub = client.subscribe("probe.subject", co_await asio::this_coro::executor);
    EXPECT_TRUE(sub.ok());
    std::optional<fenlatch_core::bus::Client> put(client);
    co_await holder->set(put);
    auto copy = co_await holder->current();
    EXPECT_TRUE(copy.has_value());
    if (!copy) co_return false;
    EXPECT_TRUE(copy->publish("probe.subject", "through the holder").ok());
    auto msg = co_await (sub->next() || rt::sleep_for(5s));
    co_return msg.index() == 0 && std::get<0>(msg) && std::get<0>(msg)->data() == "through the holder";
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}
