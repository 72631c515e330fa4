#include "fenlatch_core/active_job_slot.hpp"

#include "fenlatch_core/log.hpp"
#include "fenlatch_core/task.hpp"

namespace fenlatch_core::jobs {

namespace {
constexpr log::Target JOBS_LOG{"fenlatch_core::jobs"};
}

std::string_view engine_text(BackupEngine engine) { return engine == BackupEngine::Kopia ? "Kopia" : "Restic"; }

asio::awaitable<std::optional<bus::Client>> SharedBusClientHolder::current() {
  auto held = co_await mutex_.lock();
  std::optional<bus::Client> copy = client_;
  co_return copy;
}

asio::awaitable<void> SharedBusClientHolder::set(std::optional<bus::Client> client) {
  auto held = co_await mutex_.lock();
  client_ = std::move(client);
}

ActiveJobSlot::ActiveJobSlot() {
  fields_.service_started = std::chrono::steady_clock::now();
  fields_.shutdown_flag = std::make_shared<std::atomic<bool>>(false);
  fields_.shared_bus = std::make_shared<SharedBusClientHolder>();
}

asio::awaitable<ActiveJobSlot::Locked> ActiveJobSlot::lock() {
  auto held = co_await mutex_.lock();
  co_return Locked(std::move(held), &fields_, &generations_);
}

JobClaim ActiveJobSlot::Locked::new_claim(std::string job_id) {
  JobClaim c{std::move(job_id), ++*generations_};
  fields_->active_job_id = c.job_id;
  fields_->claim_generation = c.generation;
  return c;
}

std::optional<std::pair<JobClaim, runtime::CancelReceiver>> ActiveJobSlot::Locked::claim_for_backup(
    std::string job_id) {
  if (busy() || stopping()) return std::nullopt;
  auto [sender, receiver] = runtime::make_cancel_channel();
  fields_->cancel_sender = std::move(sender);
  JobClaim c = new_claim(std::move(job_id));
  return std::make_pair(std::move(c), std::move(receiver));
}

std::optional<JobClaim> ActiveJobSlot::Locked::claim(std::string job_id) {
  if (busy() || stopping()) return std::nullopt;
  return new_claim(std::move(job_id));
}

bool ActiveJobSlot::Locked::holds(const JobClaim& claim) const {
  return fields_->active_job_id && *fields_->active_job_id == claim.job_id &&
         fields_->claim_generation == claim.generation;
}

std::optional<JobClaim> ActiveJobSlot::Locked::hand_over(const JobClaim& from, std::string job_id) {
  if (!holds(from)) return std::nullopt;
  fields_->cancel_sender.reset();
  return new_claim(std::move(job_id));
}

bool ActiveJobSlot::Locked::release(const JobClaim& claim) {
  if (!holds(claim)) return false;
  clear();
  return true;
}

void ActiveJobSlot::Locked::clear() {
  fields_->active_job_id.reset();
  fields_->active_run_id.reset();
  fields_->cancel_sender.reset();
  fields_->claim_generation = 0;
}

bool ActiveJobSlot::Locked::fire_cancel() {
  if (!fields_->cancel_sender) return false;
  runtime::CancelSender sender = std::move(*fields_->cancel_sender);
  fields_->cancel_sender.reset();
  sender.send();
  return true;
}

void ActiveJobSlot::Locked::remember_run_id(std::string run_id) {
  fields_->recent_run_ids.push_back(std::move(run_id));
  while (fields_->recent_run_ids.size() > MAX_RECENT_RUN_IDS) fields_->recent_run_ids.pop_front();
}

std::shared_ptr<ActiveJobSlot> make_active_job_slot() { return std::make_shared<ActiveJobSlot>(); }

asio::awaitable<void> release_backup_lock(JobClaim claim, ActiveJobSlotHandle slot) {
  auto locked = co_await slot->lock();
  if (locked.release(claim)) JOBS_LOG.info("[Daemon] Backup lock released for job: {}", claim.job_id);
}

asio::awaitable<bool> fire_active_job_cancel(ActiveJobSlot& slot) {
  auto locked = co_await slot.lock();
  co_return locked.fire_cancel();
}

BackupLockGuard::~BackupLockGuard() {
  if (!slot_ || !executor_) return;
  runtime::spawn_task(executor_, "release_backup_lock", release_backup_lock(std::move(claim_), std::move(slot_)));
}

}  // namespace fenlatch_core::jobs
