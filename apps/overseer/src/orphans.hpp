#pragma once
// What the agents leave behind when they die. The watchdog adopts the
// orphans of its descendants; it ends those a dead agent left (a helper run
// in a group of its own, which the end of the agent's group does not reach),
// and leaves alone what a living agent started and detached on purpose.

#include <mutex>
#include <set>
#include <vector>

#include "fenlatch_core/process.hpp"

namespace overseer {

class OrphanSweep {
 public:
  using Orphans = std::vector<fenlatch_core::process::AdoptedProcess>;

  // The orphans adopted right now (ended ones are reaped on the way).
  Orphans look() const;
  // Orphans adopted while every agent lived: detached on purpose, kept.
  void accept(const Orphans& seen);
  // Ends every adopted orphan not accepted before: what agents that died
  // since the last look left behind. Gives how many were ended.
  int end_unaccepted();

 private:
  mutable std::mutex mu_;  // the hard teardown limit sweeps from another thread
  std::set<fenlatch_core::process::AdoptedProcess> accepted_;
};

}  // namespace overseer
