#pragma once
// After a job: the schedule stamps ("last_scheduled_run" and the settings
// object's "lastScheduledRun") of a job that ran through, the lifetime byte
// total and the cached statistics of the repositories the job wrote.

#include <asio.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/vault_stats.hpp"

namespace snapwright::backup {

inline constexpr const char* LAST_SCHEDULED_RUN_KEY = "last_scheduled_run";
inline constexpr const char* LIFETIME_SYNC_KEY = "lifetime_sync";

// `ui_settings_text` with "lastScheduledRun" set to `stamp`, written compactly
// with every object's keys sorted; nothing when the text is not a JSON object.
std::optional<std::string> stamp_ui_settings(const std::string& ui_settings_text, const std::string& stamp);

// A repository the job stored at least one snapshot in, with what restic
// needs to read it again.
struct WrittenRepository {
  std::string address;  // as the job gave it to restic, before normalisation
  std::string password;
  // The storage keys of a network repository, for restic's environment.
  std::map<std::string, std::string> env;
  // A recorded snapshot dropped the figures cached for it: they are counted
  // again, though nothing names this repository in the cache any more.
  bool figures_dropped = false;
};

// What one job leaves for the statistics, however it ended.
struct JobStatsInputs {
  // The bytes of the snapshots the job made in its first repository.
  std::uint64_t bytes_processed = 0;
  std::uint64_t data_added = 0;
  // What of these bytes the lifetime total already holds, because the
  // snapshots were counted as they were recorded.
  std::uint64_t lifetime_counted = 0;
  // The job ran through without a stop or a failure: only then are the
  // schedule stamps moved on.
  bool ran_through = false;
  // Where the job stored snapshots, in the order it wrote them.
  std::vector<WrittenRepository> written;
  // The job's local vault, whose figures are the ones the cache keeps when
  // it holds none yet.
  std::string vault_path;
};

// The whole step; every database failure only skips the value it concerns.
// The lifetime total grows by the job's share (its added bytes, else its
// processed ones), also when it failed or was stopped; what the snapshots
// already added as they were recorded (`lifetime_counted`) is not added
// again. Cached figures change only for a repository
// the job wrote: they are recounted by restic, so that they always equal
// restic's own count; when that cannot be done they are dropped (stale), so
// that the next reader counts again. Figures cached for any other
// repository are left alone, and no figures are ever made up.
asio::awaitable<void> update_vault_stats_after_backup(JobStatsInputs job);

// What the statistics take from a snapshot the moment it is recorded, so
// that a worker stopped before the job's end (during maintenance, say)
// neither loses the job's bytes nor goes on serving figures the snapshot
// made stale.
struct RecordedSnapshotStats {
  // The lifetime total now holds this much of the job's share.
  std::uint64_t lifetime_counted = 0;
  // The figures cached for the repository were dropped.
  bool figures_dropped = false;
};

// After a snapshot into `repository`: when `count_bytes`, the lifetime total
// grows by the part of the job's share so far that `already_counted` does not
// cover yet. That part is the job's added bytes (`job_added`) as soon as there
// are any; the processed bytes (`job_processed`) count only when the job added
// nothing and this was its last snapshot (`job_final`), because a later path
// that adds data would make its added bytes the share. So the total never
// holds more than the job's final share, and holds all of it once the last
// snapshot is recorded. The figures cached for `repository` are dropped. A
// value that could not be written stays as it was (and `lifetime_counted`
// with it), for the job's end to try again. Blocking.
RecordedSnapshotStats count_recorded_snapshot(std::uint64_t job_processed, std::uint64_t job_added,
                                              std::uint64_t already_counted, bool count_bytes, bool job_final,
                                              std::string_view repository);

}  // namespace snapwright::backup
