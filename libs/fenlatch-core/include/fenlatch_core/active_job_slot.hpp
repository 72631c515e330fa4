#pragma once
// The backup worker's one-running-job slot: one value for the whole program,
// shared by handle, every field behind one asynchronous lock that is held only
// for a few field changes, never while a job runs.
//
// Whoever starts a job claims the free slot and gets a claim: the job id plus
// a generation number that no other claim shares. Only that claim's release
// frees the slot, so a stop followed by a new start under the same job id
// ("job-default", a scheduled id) cannot be undone by the old job's late
// release.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenlatch_core/async_mutex.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/cancel_signal.hpp"

namespace fenlatch_core::jobs {

// Which engine a job is reported as running on.
enum class BackupEngine { Restic, Kopia };
// "Restic" or "Kopia", as log lines show it.
std::string_view engine_text(BackupEngine engine);

// The cell that holds the worker's shared local bus client, when the service
// has put one there; it has a lock of its own. Jobs only read it.
class SharedBusClientHolder {
 public:
  // A copy of the client, taken under the holder's lock.
  asio::awaitable<std::optional<bus::Client>> current();
  asio::awaitable<void> set(std::optional<bus::Client> client);

 private:
  runtime::AsyncMutex mutex_;
  std::optional<bus::Client> client_;
};
using SharedBusClientHandle = std::shared_ptr<SharedBusClientHolder>;

// One hold on the slot.
struct JobClaim {
  std::string job_id;
  std::uint64_t generation = 0;
};

// Run ids of remote backups accepted since the start; the oldest go first.
inline constexpr std::size_t MAX_RECENT_RUN_IDS = 100;

// The fields of the slot; reached only through a locked slot.
struct ActiveJobFields {
  // The running job's cancel channel; dropping it closes the channel.
  std::optional<runtime::CancelSender> cancel_sender;
  // Set means busy: the job (or maintenance run) that holds the slot.
  std::optional<std::string> active_job_id;
  // The running job's cloud job-run id, once it has registered its run.
  std::optional<std::string> active_run_id;
  // The generation of the claim that holds the slot; 0 while free.
  std::uint64_t claim_generation = 0;
  // Run ids of accepted remote backups, oldest first, at most
  // MAX_RECENT_RUN_IDS.
  std::deque<std::string> recent_run_ids;
  // The engine of the running scheduled job.
  BackupEngine engine = BackupEngine::Restic;
  // Base of the uptime the status command reports; never changes.
  std::chrono::steady_clock::time_point service_started;
  // Set once when the service is told to stop, never cleared; read and
  // written without the slot's lock. The service sets it before it takes the
  // lock to cancel the running job, so a claim made under the lock after
  // that sees it.
  std::shared_ptr<std::atomic<bool>> shutdown_flag;
  // The holder of the worker's shared bus client; the handle never changes.
  SharedBusClientHandle shared_bus;
};

class ActiveJobSlot {
 public:
  // A free slot: no job, start instant now, a fresh shutdown flag, an empty
  // bus-client holder.
  ActiveJobSlot();
  ActiveJobSlot(const ActiveJobSlot&) = delete;
  ActiveJobSlot& operator=(const ActiveJobSlot&) = delete;

  // The slot while its lock is held; dropping it unlocks.
  class Locked {
   public:
    ActiveJobFields& fields() { return *fields_; }
    ActiveJobFields* operator->() { return fields_; }

    bool busy() const { return fields_->active_job_id.has_value(); }
    // The worker has been told to stop. Its stop cancels the job that holds
    // the slot then and waits for the slot to be free, so nothing may take
    // the slot after that: a job started then would outlive the worker.
    bool stopping() const { return fields_->shutdown_flag && fields_->shutdown_flag->load(); }
    // Takes the free slot for a backup: sets the job id, makes a fresh cancel
    // channel (an older sender still stored is dropped) and hands out the
    // claim with the receiving end. Nothing when the slot is busy or the
    // worker is stopping.
    std::optional<std::pair<JobClaim, runtime::CancelReceiver>> claim_for_backup(std::string job_id);
    // Takes the free slot without a cancel channel (maintenance operations).
    // Nothing when the slot is busy or the worker is stopping.
    std::optional<JobClaim> claim(std::string job_id);
    // Whether `claim` still holds the slot.
    bool holds(const JobClaim& claim) const;
    // Passes the slot from `from` to `job_id` (maintenance following the job
    // that ran before) when `from` still holds it: the job's cancel channel
    // closes, so a stop meant for the job cannot reach what follows it, and
    // the job's own release then does nothing. Nothing when another claim
    // holds the slot or it is free: a job started meanwhile keeps it.
    std::optional<JobClaim> hand_over(const JobClaim& from, std::string job_id);
    // Frees the slot when `claim` still holds it: job id, run id and cancel
    // sender are cleared (a waiting receiver sees its channel closed). True
    // when it did.
    bool release(const JobClaim& claim);
    // Frees the slot whoever holds it (the stop command).
    void clear();
    // Takes the cancel sender out and fires it; true when there was one.
    bool fire_cancel();
    // Remembers a remote run id, keeping the newest MAX_RECENT_RUN_IDS.
    void remember_run_id(std::string run_id);

   private:
    friend class ActiveJobSlot;
    Locked(runtime::AsyncMutex::Lock lock, ActiveJobFields* fields, std::uint64_t* generations)
        : lock_(std::move(lock)), fields_(fields), generations_(generations) {}
    JobClaim new_claim(std::string job_id);
    runtime::AsyncMutex::Lock lock_;
    ActiveJobFields* fields_;
    std::uint64_t* generations_;
  };

  // Waits for the lock as long as needed.
  asio::awaitable<Locked> lock();

 private:
  runtime::AsyncMutex mutex_;
  ActiveJobFields fields_;
  std::uint64_t generations_ = 0;  // claims handed out so far
};
using ActiveJobSlotHandle = std::shared_ptr<ActiveJobSlot>;

std::shared_ptr<ActiveJobSlot> make_active_job_slot();

// Frees the slot when `claim` still holds it and logs "[Daemon] Backup lock
// released for job: {}"; otherwise changes and logs nothing. Waits for the
// lock however long another holder keeps it.
asio::awaitable<void> release_backup_lock(JobClaim claim, ActiveJobSlotHandle slot);

// Takes the cancel sender out of the slot and fires it; true when a job was
// told to stop.
asio::awaitable<bool> fire_active_job_cancel(ActiveJobSlot& slot);

// A job's hold on the slot: when dropped, however the job ends (also when its
// task is dropped while suspended), it starts release_backup_lock as a task
// of its own on `executor` and returns at once.
class BackupLockGuard {
 public:
  BackupLockGuard(JobClaim claim, ActiveJobSlotHandle slot, asio::any_io_executor executor)
      : claim_(std::move(claim)), slot_(std::move(slot)), executor_(std::move(executor)) {}
  BackupLockGuard(const BackupLockGuard&) = delete;
  BackupLockGuard& operator=(const BackupLockGuard&) = delete;
  ~BackupLockGuard();

  const JobClaim& claim() const { return claim_; }

 private:
  JobClaim claim_;
  ActiveJobSlotHandle slot_;
  asio::any_io_executor executor_;
};

}  // namespace fenlatch_core::jobs
