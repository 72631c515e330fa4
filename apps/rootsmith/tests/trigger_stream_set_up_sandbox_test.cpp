// The diagnostics trigger stream's set-up (with the re-make of a consumer an
// earlier run left a trigger unacknowledged on), failed (or the program
// killed) at each of its steps: the next start's set-up brings every trigger
// not run yet exactly once, and none run before.
#include <gtest/gtest.h>

#include <memory>

#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/set_up_faults.hpp"
#include "fenlatch_test/support.hpp"
#include "service.hpp"
#include "smartctl.hpp"

namespace bus = fenlatch_core::bus;

namespace {

fenlatch_test::SetUpUnderTest helper() {
  fenlatch_test::SetUpUnderTest u;
  u.stream = rootsmith::TRIGGER_STREAM_NAME;
  u.durable = rootsmith::TRIGGER_CONSUMER_NAME;
  u.subject = rootsmith::SMARTCTL_TRIGGER_SUBJECT;
  u.set_up = [](bus::JetStream js) { return rootsmith::set_up_trigger_stream(std::move(js)); };
  u.handled = std::make_shared<const bus::HandledCommands>(rootsmith::TRIGGER_STREAM_NAME);
  u.resumes_unacknowledged = true;
  u.subjects = {rootsmith::SMARTCTL_TRIGGER_SUBJECT};
  u.retention = bus::Retention::WorkQueue;
  u.max_deliver = rootsmith::MAX_TRIGGER_DELIVERIES;
  return u;
}

}  // namespace

TEST(TriggerStreamSetUp, AFailureOrADeathAtAnyStepRepeatsNoDiagnosticAndLosesNone) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  const fenlatch_test::SetUpUnderTest u = helper();
  ::testing::Test::RecordProperty("rows", fenlatch_test::run_set_up_fault_table(nats, u));
}

TEST(TriggerStreamSetUp, AFailureAtAnyStepOfTheReadersReMakeAfterAKilledServerRepeatsNoDiagnostic) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  const fenlatch_test::SetUpUnderTest u = helper();
  ::testing::Test::RecordProperty("rows", fenlatch_test::run_remake_fault_table(nats, u));
}
