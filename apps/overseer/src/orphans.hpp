#pragma once
// What the agents leave behind when they die. The watchdog adopts the
// orphans of its descendants; it ends those a dead agent left (a helper run
// in a group of its own, which the end of the agent's group does not reach),
// and leaves alone what a living agent started and detached on purpose.
//
// Decided by parentage, not by when they came: each look records, for every
// descendant, the child of the watchdog it hangs under (pid and start time,
// so that a reused pid is never taken for it). An orphan is judged once, by
// what it last hung under: a child the watchdog started that has died (or an
// orphan ended for that reason) ends it, a living one, or an orphan kept
// before, keeps it for good.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "fenlatch_core/process.hpp"

namespace overseer {

class OrphanSweep {
 public:
  using Tree = std::vector<fenlatch_core::process::Descendant>;
  using Processes = std::vector<fenlatch_core::process::AdoptedProcess>;

  // `session`: the watchdog's own session.
  explicit OrphanSweep(pid_t session);

  // One look at the watchdog's descendants (each supervision pass): the
  // orphans a dead child left are ended, with everything below them. Gives
  // how many processes were ended.
  int sweep();
  // The last look, once every child the watchdog started has been killed:
  // everything below them is ended too, whether it has come to the watchdog
  // yet or is still on its way.
  int sweep_at_stop();

  // The decision of one look at `tree`, whose children of `self` are this
  // process's (the watchdog's) children: what is to be ended. `stopping`:
  // every started child counts as dead.
  Processes judge(const Tree& tree, pid_t self, bool stopping);

 private:
  using Id = std::pair<pid_t, unsigned long long>;

  int end(bool stopping);

  // Guards everything below: the hard teardown limit sweeps from another
  // thread.
  std::mutex mu_;
  pid_t session_;
  // For every descendant below a child of the watchdog: that child, as last
  // seen.
  std::map<Id, Id> under_;
  // Orphans judged to stay.
  std::set<Id> kept_;
  // The started children alive at the last look.
  std::set<Id> living_;
};

}  // namespace overseer
