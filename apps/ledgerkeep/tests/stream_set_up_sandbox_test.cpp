// The write stream's set-up (with the re-make of a consumer an earlier run
// left a write unacknowledged on), failed (or the program killed) at each of
// its steps: the next start's set-up brings every write not applied yet
// exactly once, and none applied before (acknowledged writes leave the work
// queue).
#include <gtest/gtest.h>

#include "db_writer.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/set_up_faults.hpp"
#include "fenlatch_test/support.hpp"
#include "write_commands.hpp"

namespace bus = fenlatch_core::bus;

TEST(WriteStreamSetUp, AFailureOrADeathAtAnyStepAppliesNoWriteTwiceAndLosesNone) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::NatsServer nats;
  ASSERT_TRUE(nats.start().ok()) << nats.log();
  fenlatch_test::SetUpUnderTest u;
  u.stream = ledgerkeep::STREAM_NAME;
  u.durable = ledgerkeep::CONSUMER_NAME;
  u.subject = fenlatch_core::subjects::DB_WRITE_BACKUP;
  u.set_up = [](bus::JetStream js) { return ledgerkeep::set_up_stream_and_consumer(std::move(js)); };
  u.resumes_unacknowledged = true;
  u.subjects = {fenlatch_core::subjects::DB_WRITE_BACKUP, fenlatch_core::subjects::DB_WRITE_TELEMETRY};
  u.retention = bus::Retention::WorkQueue;
  u.max_deliver = ledgerkeep::MAX_WRITE_ATTEMPTS;
  ::testing::Test::RecordProperty("rows", fenlatch_test::run_set_up_fault_table(nats, u));
}
