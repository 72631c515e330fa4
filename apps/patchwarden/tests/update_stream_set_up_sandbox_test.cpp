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

TEST(UpdateStreamSetUp, AFailureOrADeathAtAnyStepRepeatsNoUpdateRequestAndLosesNone) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  fenlatch_test::SetUpUnderTest u;
  u.stream = patchwarden::UPDATE_STREAM_NAME;
  u.durable = patchwarden::UPDATE_CONSUMER_NAME;
  u.subject = patchwarden::UPDATE_SUBJECT;
  u.set_up = [](bus::JetStream js) { return patchwarden::set_up_update_stream(std::move(js)); };
  u.handled = std::make_shared<const bus::HandledCommands>(patchwarden::UPDATE_STREAM_NAME);
  u.subjects = {patchwarden::UPDATE_SUBJECT};
  u.retention = bus::Retention::Limits;
  u.max_deliver = patchwarden::MAX_UPDATE_DELIVERIES;
  ::testing::Test::RecordProperty("rows", fenlatch_test::run_set_up_fault_table(nats, u));
}
