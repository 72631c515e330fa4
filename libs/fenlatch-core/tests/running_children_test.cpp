// The last-resort stop of a program's children before it ends without
// unwinding: every child still running dies, whatever group it runs in, and
// a child already reaped is no longer tracked.
#include <signal.h>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/support.hpp"

namespace proc = fenlatch_core::process;

TEST(RunningChildren, KillsEveryChildNotYetReaped) {
  struct Case {
    const char* name;
    bool own_group;
  } cases[] = {{"in the caller's group", false}, {"in a group of its own", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proc::SpawnOptions sleeper;
    sleeper.argv = {"sleep", "300"};
    sleeper.new_process_group = c.own_group;
    auto running = proc::spawn(sleeper);
    ASSERT_TRUE(running.ok()) << running.error().message;
    proc::SpawnOptions quick;
    quick.argv = {"true"};
    auto reaped = proc::spawn(quick);
    ASSERT_TRUE(reaped.ok());
    ASSERT_TRUE(reaped->wait().ok());

    proc::kill_running_children();

    auto status = running->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL);
  }
}
