#include "orphans.hpp"

namespace overseer {

namespace proc = fenlatch_core::process;

OrphanSweep::Orphans OrphanSweep::look() const { return proc::adopted_orphans(); }

void OrphanSweep::accept(const Orphans& seen) {
  const Orphans now = proc::adopted_orphans();
  std::lock_guard lock(mu_);
  // Forget the ones gone since, so that the set stays as small as what runs.
  const std::set<proc::AdoptedProcess> seen_set(seen.begin(), seen.end());
  std::set<proc::AdoptedProcess> kept;
  for (const auto& o : now) {
    if (accepted_.count(o) != 0 || seen_set.count(o) != 0) kept.insert(o);
  }
  accepted_.swap(kept);
}

int OrphanSweep::end_unaccepted() {
  Orphans left;
  {
    std::lock_guard lock(mu_);
    for (const auto& o : proc::adopted_orphans()) {
      if (accepted_.count(o) == 0) left.push_back(o);
    }
  }
  proc::end_adopted(left);
  return static_cast<int>(left.size());
}

}  // namespace overseer
