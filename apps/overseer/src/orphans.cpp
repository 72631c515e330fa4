#include "orphans.hpp"

#include <unistd.h>

#include <unordered_map>

namespace overseer {

namespace proc = fenlatch_core::process;

OrphanSweep::OrphanSweep(pid_t session) : session_(session) {}

int OrphanSweep::sweep() { return end(false); }

int OrphanSweep::sweep_at_stop() { return end(true); }

int OrphanSweep::end(bool stopping) {
  std::lock_guard lock(mu_);
  const Processes ending = judge(proc::descendants(), ::getpid(), stopping);
  proc::end_descendants(ending);
  return static_cast<int>(ending.size());
}

OrphanSweep::Processes OrphanSweep::judge(const Tree& tree, pid_t self, bool stopping) {
  auto id_of = [](const proc::AdoptedProcess& p) { return Id{p.pid, p.start_time}; };
  std::set<Id> living;
  for (const auto& d : tree) {
    if (d.parent == self && d.started && !d.process.ended && !stopping) living.insert(id_of(d.process));
  }
  // A started child gone since the last look: an orphan whose parentage
  // the looks never saw (started and left between two of them) is laid to
  // its charge, unless it left the suite's session on purpose.
  bool one_died = stopping;
  for (const Id& was : living_) one_died = one_died || living.count(was) == 0;

  // The verdict on each child of the watchdog: true to stay.
  std::map<Id, bool> stays;
  Processes ending;
  std::set<Id> kept;
  for (const auto& d : tree) {
    if (d.parent != self) continue;
    const Id id = id_of(d.process);
    if (d.started) {
      stays[id] = living.count(id) != 0;
      continue;
    }
    bool stay = false;
    if (kept_.count(id) != 0) {
      stay = true;
    } else if (auto it = under_.find(id); it != under_.end()) {
      stay = living.count(it->second) != 0 || kept_.count(it->second) != 0;
    } else {
      stay = d.session != session_ || !one_died;
    }
    stays[id] = stay;
    if (stay) {
      kept.insert(id);
    } else {
      ending.push_back(d.process);
    }
  }

  // Below the children: each process hangs under the child it descends
  // from now (the tree lists parents first). What hangs under a child to
  // be ended goes with it: its own end would only hand it to the watchdog
  // after this look.
  std::unordered_map<pid_t, Id> top;
  std::map<Id, Id> under;
  for (const auto& d : tree) {
    const Id id = id_of(d.process);
    if (d.parent == self) {
      top.emplace(d.process.pid, id);
      continue;
    }
    auto parent = top.find(d.parent);
    if (parent == top.end()) continue;
    const Id child = parent->second;
    top.emplace(d.process.pid, child);
    under.emplace(id, child);
    if (!stays[child] && !d.process.ended) ending.push_back(d.process);
  }

  // Each record lives as long as its process: the next look judges by what
  // this one saw, and an orphan by what it hung under before it came.
  for (const auto& d : tree) {
    const Id id = id_of(d.process);
    if (d.parent == self && !d.started && under.count(id) == 0) {
      if (auto it = under_.find(id); it != under_.end()) {
        under.emplace(id, it->second);
      } else if (!stays[id]) {
        // Ended without a record: should it outlive its end (a kill that
        // came too late), the next look ends it again.
        under.emplace(id, Id{0, 0});
      }
    }
  }
  under_.swap(under);
  kept_.swap(kept);
  living_.swap(living);
  return ending;
}

}  // namespace overseer
