// The update stream's set-up, failed (or the program killed) at each of its
// steps, whatever an earlier run left: the next start's set-up brings every
// update request not carried out yet exactly once, and none carried out
// before (the stream keeps them all).
#include <gtest/gtest.h>

#include <memory>

#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/set_up_faults.hpp"
#include "fenlatch_test/support.hpp"
#include "service.hpp"
#include "update.hpp"

namespace bus = fenlatch_core::bus;

namespace {

fenlatch_test::SetUpUnderTest updater() {
  fenlatch_test::SetUpUnderTest u;
  u.stream = patchwarden::UPDATE_STREAM_NAME;
  u.durable = patchwarden::UPDATE_CONSUMER_NAME;
  u.subject = patchwarden::UPDATE_SUBJECT;
  u.set_up = [](bus::JetStream js) { return patchwarden::set_up_update_stream(std::move(js)); };
  u.handled = std::make_shared<const bus::HandledCommands>(patchwarden::UPDATE_STREAM_NAME);
  u.subjects = {patchwarden::UPDATE_SUBJECT};
  u.retention = bus::Retention::Limits;
  u.max_deliver = patchwarden::MAX_UPDATE_DELIVERIES;
  return u;
}

}  // namespace

TEST(UpdateStreamSetUp, AFailureOrADeathAtAnyStepRepeatsNoUpdateRequestAndLosesNone) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  const fenlatch_test::SetUpUnderTest u = updater();
  ::testing::Test::RecordProperty("rows", fenlatch_test::run_set_up_fault_table(nats, u));
}

// The update stream keeps every request: a re-make from before the floor, or
// a consumer the reader's own set-up makes again after a re-make lost it,
// hands them all out again.
TEST(UpdateStreamSetUp, AFailureAtAnyStepOfTheReadersReMakeAfterAKilledServerRepeatsNoUpdateRequest) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  const fenlatch_test::SetUpUnderTest u = updater();
  ::testing::Test::RecordProperty("rows", fenlatch_test::run_remake_fault_table(nats, u));
}
