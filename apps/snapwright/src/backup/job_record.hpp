#pragma once
// What a backup job keeps for its cloud job-run row: its own log lines
// (capped, oldest dropped first) and the final report of the run, written
// once through the resilient cloud write (a failed write waits in the
// outbox).

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "fenlatch_core/http.hpp"

namespace snapwright::backup {

inline constexpr std::size_t MAX_JOB_LOG_LINES = 5000;
inline constexpr const char* JOB_RUNS_TABLE = "backup_job_runs";

// The job's lines, oldest first, never more than MAX_JOB_LOG_LINES.
using JobLog = std::deque<std::string>;

// Appends `line`, dropping the oldest line when the log is full.
void push_log_line(JobLog& log, std::string line);

// The log as the compact JSON text of an array of strings ("[]" when empty).
std::string encode_job_log(const JobLog& log);

// How a run ended, as its row records it.
struct JobRunReport {
  std::string status;  // "failed", "completed" or "cancelled"
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> bytes_processed;
  std::optional<std::uint64_t> bytes_added;
  std::uint64_t start_time = 0;  // Unix seconds
};

// The PATCH body: "status", "raw_log_url" (the encoded log), "finished_at";
// "error_message" when given; "bytes_processed" with "duration_seconds"
// (finish minus start, 0 when the clock went back) when given; "bytes_added"
// when given. Written with its keys sorted.
nlohmann::json job_run_patch_body(const JobRunReport& report, const JobLog& log, std::uint64_t finish_time);

// Writes the report to the run's row ("id=eq.<run id>") with one attempt; a
// failure is logged and queued offline by the resilient write and never
// reaches the caller. The finish time is now.
asio::awaitable<void> finish_job_run(JobRunReport report, fenlatch_core::http::SharedHttpClient client,
                                     std::string base_url, std::string anon_key, std::string access_token,
                                     std::string run_id, const JobLog& log);

}  // namespace snapwright::backup
