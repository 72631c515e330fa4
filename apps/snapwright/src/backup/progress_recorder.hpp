#pragma once
// While a job runs, every progress step replaces the single progress row the
// desktop app reads, goes out as a progress event on the local bus and, for a
// job of a cloud run, as a copy at most every two seconds on
// "telemetry.backup.<node id>" through the worker's shared bus client.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/vault_context.hpp"
#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/active_job_slot.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/sqlite.hpp"
#include "restic_parser/progress_event.hpp"

namespace snapwright::backup {

using restic_parser::DaemonProgressEvent;

inline constexpr std::chrono::seconds CLOUD_COPY_INTERVAL{2};

// The job's own progress state: its connection to the Backup database (one
// per job, kept open for its records instead of one per record) and the
// instant of its last cloud copy, which starts ten seconds in the past so
// that a cloud job's first step is copied at once.
class ProgressState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressState(Clock clock = [] { return std::chrono::steady_clock::now(); });
  ProgressState(const ProgressState&) = delete;
  ProgressState& operator=(const ProgressState&) = delete;

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  std::chrono::steady_clock::time_point last_cloud_copy;
  // Opened on first use; a failed open is tried again at the next record.
  // Blocking.
  fenlatch_core::db::Connection* connection();
  // Whether the warning about a node id unfit for a subject was given.
  bool node_id_warned = false;

 private:
  Clock clock_;
  std::optional<fenlatch_core::db::Connection> conn_;
};

// What the engine runs pass, by reference, to every progress step of a job.
struct ProgressContext {
  fenlatch_core::http::SharedHttpClient http;
  std::string base_url;
  std::string anon_key;
  std::string access_token;
  // The job's cloud context; its run id labels the cloud copy.
  const std::optional<config::CloudVaultContext>& cloud;
  // The job's own connection to the local bus.
  const std::optional<fenlatch_core::bus::Client>& bus;
  std::string job_id;
  // The holder of the worker's shared bus client (cloned from the slot).
  fenlatch_core::jobs::SharedBusClientHandle shared_bus;
  // A local-mirror phase follows the cloud phase.
  bool mirror_active = false;
  ProgressState& state;
};

// Phase scaling of a two-phase job: the cloud phase covers 0 to 50 percent,
// the mirror phase 50 to 100, and the file gets the phase's label.
void scale_for_phase(DaemonProgressEvent& event, bool is_mirror_phase);

// Records one progress step: the progress row, the local event, the
// throttled cloud copy. Never fails towards the caller.
asio::awaitable<void> record_job_progress(DaemonProgressEvent event, const ProgressContext& ctx,
                                          bool is_mirror_phase);

// The failure event of an engine run ("Error: <message>"), recorded like a
// progress step.
struct RunCounters {
  std::uint64_t files_done = 0;
  std::uint64_t bytes_done = 0;
  double folder_percent_done = 0.0;
  std::int32_t folder_index = 0;
};
asio::awaitable<void> report_engine_spawn_failure(std::string message, const ProgressContext& ctx,
                                                  RunCounters counters, bool is_mirror_phase);

// Whether a node id can stand as one token of a subject: not empty, no ".",
// "*", ">", white space or control character.
bool is_subject_token(std::string_view node_id);

inline constexpr const char* CLOUD_COPY_SUBJECT_PREFIX = fenlatch_core::subjects::BACKUP_PROGRESS_COPY_PREFIX;

}  // namespace snapwright::backup
