#include "backup/job_record.hpp"

#include "config/host_identity.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/supabase_queue.hpp"

namespace snapwright::backup {

void push_log_line(JobLog& log, std::string line) {
  while (log.size() >= MAX_JOB_LOG_LINES) log.pop_front();
  log.push_back(std::move(line));
}

std::string encode_job_log(const JobLog& log) {
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& l : log) lines.push_back(l);
  // A line that is not UTF-8 keeps its place with replacement characters.
  return lines.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json job_run_patch_body(const JobRunReport& report, const JobLog& log, std::uint64_t finish_time) {
  nlohmann::json body = nlohmann::json::object();
  body["status"] = report.status;
  body["raw_log_url"] = encode_job_log(log);
  body["finished_at"] = config::format_epoch_utc_timestamp(finish_time);
  if (report.error_message) body["error_message"] = *report.error_message;
  if (report.bytes_processed) {
    body["bytes_processed"] = *report.bytes_processed;
    body["duration_seconds"] = finish_time > report.start_time ? finish_time - report.start_time : 0;
  }
  if (report.bytes_added) body["bytes_added"] = *report.bytes_added;
  return body;
}

asio::awaitable<void> finish_job_run(JobRunReport report, fenlatch_core::http::SharedHttpClient client,
                                     std::string base_url, std::string anon_key, std::string access_token,
                                     std::string run_id, const JobLog& log) {
  nlohmann::json body = job_run_patch_body(report, log, config::now_unix_seconds());
  // The run id is encoded into the filter, so no text in it can widen which
  // rows the write touches.
  std::string filter = fenlatch_core::supabase::eq_filter("id", run_id);
  fenlatch_core::Status written = co_await fenlatch_core::supabase_queue::resilient_api_patch(
      std::move(client), std::move(base_url), std::move(anon_key), std::move(access_token), JOB_RUNS_TABLE,
      std::move(filter), std::move(body));
  (void)written;
}

}  // namespace snapwright::backup
