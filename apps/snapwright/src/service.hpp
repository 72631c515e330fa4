#pragma once
// The body of the backup worker: one instance per machine, the local
// database prepared, cloud job runs left "running" by an earlier process
// marked failed, the shared one-job slot made, the long-lived tasks started;
// then it waits for SIGTERM or SIGINT and stops the running job before it
// returns.

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/access_token.hpp"
#include "fenlatch_core/active_job_slot.hpp"
#include "scheduler.hpp"

namespace snapwright {

// A long-lived task started after the scheduler, handed the shared slot and
// the installation's security token. It starts its work and returns.
using ServiceTask = std::function<void(const asio::any_io_executor& executor,
                                       fenlatch_core::jobs::ActiveJobSlotHandle slot,
                                       std::shared_ptr<const std::string> security_token)>;

struct ServiceOptions {
  SchedulerOptions scheduler;
  // Started in this order after the scheduler.
  std::vector<ServiceTask> tasks;
  // After a stop signal, how long the running job gets to end (its engine
  // stopped, its slot freed) before the remaining children are killed.
  std::chrono::milliseconds stop_wait{15'000};
  auth::AccessTokenOptions access_token;
};

// Runs until SIGTERM or SIGINT (or at once when another worker runs).
asio::awaitable<void> run_backup_service(ServiceOptions options);

}  // namespace snapwright
