// The orphan sweep's judgement driven over scripted looks at the process
// tree: which of the watchdog's descendants it ends, look by look, when the
// agents live, die, die slowly, or their pids come back as other processes.

#include "orphans.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace proc = fenlatch_core::process;

namespace {

constexpr pid_t WATCHDOG = 100;
constexpr pid_t SUITE = 100;  // the watchdog's session

// One process in a scripted look: started by the watchdog, adopted by it,
// or below one of its children.
struct P {
  pid_t pid;
  pid_t parent = WATCHDOG;
  bool started = false;
  pid_t session = SUITE;
  bool ended = false;
  unsigned long long start = 1;
};

P agent(pid_t pid, unsigned long long start = 1) { return P{pid, WATCHDOG, true, SUITE, false, start}; }
P dead_agent(pid_t pid) { return P{pid, WATCHDOG, true, SUITE, true}; }
P orphan(pid_t pid, pid_t session = SUITE) { return P{pid, WATCHDOG, false, session}; }
P under(pid_t pid, pid_t parent, pid_t session = SUITE) { return P{pid, parent, false, session}; }

struct Look {
  std::vector<P> tree;  // parents first, as a look lists them
  std::set<pid_t> ended;
  bool stopping = false;
};

struct Case {
  const char* name;
  std::vector<Look> looks;
};

overseer::OrphanSweep::Tree tree_of(const std::vector<P>& ps) {
  overseer::OrphanSweep::Tree tree;
  for (const P& p : ps) {
    proc::Descendant d;
    d.process = proc::AdoptedProcess{p.pid, p.start, p.ended};
    d.parent = p.parent;
    d.session = p.session;
    d.started = p.started;
    tree.push_back(d);
  }
  return tree;
}

}  // namespace

TEST(OrphanSweep, EndsWhatADeadAgentLeftAndKeepsWhatALivingOneDetached) {
  const Case cases[] = {
      // A living agent (10) detaches a program (30, a session of its own)
      // that the looks never saw hang under it, and another agent (20) dies
      // before the next look: only the dead one's engine (21) goes.
      {"detached just before another agent's death",
       {{{agent(10), agent(20), under(21, 20)}, {}},
        {{agent(10), orphan(21), orphan(30, 30)}, {21}},
        {{agent(10), orphan(30, 30)}, {}}}},
      // Left by a living agent's helper that ended (seen under it before):
      // kept, and kept still once that agent dies too.
      {"left under a living agent",
       {{{agent(10), under(11, 10), under(12, 11)}, {}},
        {{agent(10), orphan(12)}, {}},
        {{agent(20), orphan(12)}, {}},
        {{agent(20), orphan(12)}, {}, true}}},
      // The agent is killed and takes a while to die: while it is still
      // there its engine hangs under it and stays; once it is a zombie what
      // it still holds goes, and so does what reaches the watchdog later.
      {"a slow-dying agent",
       {{{agent(10), under(11, 10)}, {}},
        {{agent(10), under(11, 10)}, {}},
        {{dead_agent(10), under(11, 10), under(12, 10)}, {11, 12}},
        {{orphan(12)}, {12}}}},
      // The dead agent's helper (11) is ended, and the program it ran in a
      // session of its own (12) with it, though it has not come yet; and
      // when it comes after the look, it goes then.
      {"a dead agent's helper hands its child on",
       {{{agent(10), under(11, 10), under(12, 11, 12)}, {}},
        {{orphan(11), under(12, 11, 12)}, {11, 12}},
        {{orphan(12, 12)}, {12}}}},
      // A program whose parentage no look saw: in the suite's session it is
      // laid to an agent that died since the last look, kept otherwise; in a
      // session of its own it was detached on purpose and stays. One that
      // outlives its end is ended again.
      {"never seen hanging",
       {{{agent(10), agent(20)}, {}},
        {{agent(10), agent(20), orphan(31)}, {}},
        {{agent(10), orphan(31), orphan(32), orphan(33, 33)}, {32}},
        {{agent(10), orphan(31), orphan(32), orphan(33, 33)}, {32}},
        {{agent(10), orphan(31), orphan(33, 33)}, {}}}},
      // The agent's pid is given to the next agent: the engine still hangs
      // under the dead one.
      {"a reused pid", {{{agent(10, 1), under(11, 10)}, {}}, {{agent(10, 2), orphan(11)}, {11}}}},
      // At the stop every started child counts as dead: what hangs under
      // one goes, on its way or come; what was kept stays.
      {"the stop",
       {{{agent(10), under(11, 10), under(12, 11, 12), under(13, 10, 13), orphan(30, 30)}, {}},
        {{agent(10), orphan(11), under(12, 11, 12), orphan(13, 13), orphan(30, 30), orphan(40, 40),
          orphan(41)},
         {11, 12, 13, 41},
         true}}},
      // The bus server and the agents themselves are never the sweep's.
      {"the watchdog's own children",
       {{{agent(10), agent(20)}, {}}, {{agent(10), dead_agent(20)}, {}}, {{agent(10), agent(20)}, {}, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    overseer::OrphanSweep sweep(SUITE);
    int n = 0;
    for (const Look& look : c.looks) {
      SCOPED_TRACE("look " + std::to_string(++n));
      std::set<pid_t> ended;
      for (const auto& p : sweep.judge(tree_of(look.tree), WATCHDOG, look.stopping)) ended.insert(p.pid);
      EXPECT_EQ(ended, look.ended);
    }
  }
}
