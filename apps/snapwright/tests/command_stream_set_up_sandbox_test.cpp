// The command stream's set-up, the change of an earlier version's stream to
// this node's subjects and bound included, failed (or the worker killed) at
// each of its steps: the next start's set-up brings every trigger not run
// yet exactly once, none run before, and the stream ends with this node's
// subjects and bound.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/set_up_faults.hpp"
#include "fenlatch_test/support.hpp"
#include "trigger_consumer.hpp"

namespace bus = fenlatch_core::bus;

TEST(CommandStreamSetUp, AFailureOrADeathAtAnyStepOfTheSetUpOrTheSubjectChangeRunsNoTriggerTwice) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  const std::string own = "node-a";
  fenlatch_test::SetUpUnderTest u;
  u.stream = snapwright::TRIGGER_STREAM;
  u.durable = snapwright::TRIGGER_CONSUMER;
  u.subject = snapwright::TRIGGER_SUBJECT;
  u.set_up = [own](bus::JetStream js) -> asio::awaitable<fenlatch_core::Status> {
    auto made = co_await snapwright::set_up_trigger_stream(js, own);
    if (!made) co_return made.error();
    co_return fenlatch_core::Status();
  };
  // An earlier version's stream: every node's commands, and no bound.
  u.make_earlier = [](bus::JetStream js) -> asio::awaitable<fenlatch_core::Status> {
    std::vector<std::string> subjects{snapwright::TRIGGER_SUBJECT,
                                      std::string(snapwright::REMOTE_COMMAND_PREFIX) + ">"};
    bus::StreamConfig earlier(snapwright::TRIGGER_STREAM, std::move(subjects));
    auto made = co_await js.get_or_create_stream(std::move(earlier));
    if (!made) co_return made.error();
    co_return fenlatch_core::Status();
  };
  u.handled = std::make_shared<const bus::HandledCommands>(snapwright::TRIGGER_STREAM);
  u.subjects = snapwright::stream_subjects_for_node({}, own);
  u.retention = bus::Retention::Limits;
  u.limits = snapwright::COMMAND_STREAM_LIMITS;
  u.max_deliver = snapwright::TRIGGER_MAX_DELIVERIES;
  ::testing::Test::RecordProperty("rows", fenlatch_test::run_set_up_fault_table(nats, u));
}
