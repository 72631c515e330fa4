#pragma once
// The scheduler: once a tick it rereads the desktop settings and a few local
// keys, decides whether a scheduled backup is due, checks the storage target
// and the source list, and starts the backup when the one-job slot is free.
// It never waits for a run; the run frees the slot and stamps the time of
// the last scheduled run itself.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fenlatch_core/active_job_slot.hpp"

namespace snapwright {

// Everything a scheduled run is started with.
struct ScheduledJob {
  std::string job_id;
  std::vector<std::string> source_paths;
  std::string vault_path;
  std::string vault_password;
  fenlatch_core::jobs::JobClaim claim;
  fenlatch_core::runtime::CancelReceiver cancel;
  // The slot the claim holds, for the run to release.
  fenlatch_core::jobs::ActiveJobSlotHandle slot;
  // Where the run's tasks go.
  asio::any_io_executor executor;
};

// Starts the run detached and returns at once. Called while the slot's lock
// is held: it must not wait for the slot.
using JobStarter = std::function<void(ScheduledJob job)>;

// What one tick did.
enum class TickAction {
  Shutdown,          // the service is stopping: the scheduler ends
  NoDatabase,        // the configuration database did not open
  Paused,            // "paused_until" lies ahead
  NotScheduled,      // manual schedule, or no vault path
  EmptyPassword,     // a vault path without a password
  UnknownFrequency,  // a schedule name the scheduler does not know
  Initialized,       // first sighting: the schedule starts counting now
  NotDue,            // the interval has not passed
  UnhealthyStorage,  // the local vault folder is not usable
  NoSources,         // no active backup location
  Busy,              // another job holds the slot
  Started,           // a scheduled run was started
};
const char* tick_action_name(TickAction action);

struct SchedulerOptions {
  // The pause after every tick.
  std::chrono::steady_clock::duration tick = std::chrono::seconds(60);
  // How pauses are taken (the tick's and the first tick's wake delay); the
  // runtime's timer when empty.
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> pause;
  // Unix seconds; the system clock when empty.
  std::function<std::uint64_t()> now_unix;
  JobStarter start_job;
};

// The scheduler's state between ticks.
class BackupScheduler {
 public:
  BackupScheduler(fenlatch_core::jobs::ActiveJobSlotHandle slot, SchedulerOptions options);

  // One tick, without the pause that follows it.
  asio::awaitable<TickAction> tick();

  // Logs the start, then ticks and pauses until a tick sees the shutdown flag.
  asio::awaitable<void> run();

 private:
  asio::awaitable<void> pause(std::chrono::steady_clock::duration d);
  std::uint64_t now() const;

  fenlatch_core::jobs::ActiveJobSlotHandle slot_;
  SchedulerOptions options_;
  std::string host_;
  bool first_tick_ = true;
};

// The service's task: a scheduler with these options, run to its end.
asio::awaitable<void> run_backup_scheduler(fenlatch_core::jobs::ActiveJobSlotHandle slot, SchedulerOptions options);

// The interval of a frequency in seconds (saturating), nothing for "manual"
// and unknown names.
std::optional<std::uint64_t> schedule_interval_seconds(std::string_view frequency, std::uint64_t hourly_interval);

}  // namespace snapwright
