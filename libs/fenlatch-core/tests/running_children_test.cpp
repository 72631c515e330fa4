// The last-resort stop of a program's children before it ends without
// unwinding: every child still running dies, whatever group it runs in, and
// a child already reaped is no longer tracked.
#include <signal.h>

#include <set>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/processes.hpp"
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

// What a killed child leaves comes to the adopter only once the child is
// dead; after the reap it is there to be found, and ended, and a listing
// whose process has gone (its pid possibly reused) ends nothing.
TEST(RunningChildren, OnceReapedWhatTheyLeftIsAdoptedAndCanBeEnded) {
  ASSERT_TRUE(proc::adopt_orphans_of_descendants());
  proc::SpawnOptions shell;
  shell.argv = {"sh", "-c", "sleep 300 & wait"};
  auto parent = proc::spawn(shell);
  ASSERT_TRUE(parent.ok()) << parent.error().message;
  const auto sleep = proc::find_in_path("sleep").value();
  std::set<pid_t> left;
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    left = fenlatch_test::pids_of(sleep, parent->pid());
    return left.size() == 1;
  }));
  const pid_t orphan = *left.begin();

  proc::kill_running_children();
  proc::reap_running_children(std::chrono::seconds(10));
  auto status = parent->try_wait();
  EXPECT_FALSE(status.ok() && !status->has_value()) << "the shell still runs";

  const auto adopted = proc::adopted_orphans();
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted.front().pid, orphan);

  proc::AdoptedProcess stale = adopted.front();
  stale.start_time += 1;
  proc::end_descendants({stale});
  EXPECT_EQ(::kill(orphan, 0), 0) << "a listing of another process ended this one";
  proc::end_descendants(adopted);
  EXPECT_NE(::kill(orphan, 0), 0) << "still there, or not reaped";
  EXPECT_TRUE(proc::adopted_orphans().empty());
}
