#pragma once
// The two rows the cloud vault context creates: a default cloud job for a
// node that has none, and the job-run row of a run that came without one.
// Both ask for the created row back to learn its id; a failure yields no id
// and is neither logged nor queued (a queued copy would create the row a
// second time later).

#include <asio.hpp>

#include <optional>
#include <string>
#include <vector>

#include "config/host_identity.hpp"
#include "fenlatch_core/http.hpp"

namespace snapwright::config {

inline constexpr const char* DEFAULT_JOB_NAME = "Default Local Backup";

// POST backup_jobs: "Default Local Backup" for these paths into this bucket.
asio::awaitable<std::optional<std::string>> create_default_backup_job(
    fenlatch_core::http::SharedHttpClient client, HostIdentity identity, std::string access_token,
    std::string tenant_id, std::vector<std::string> source_paths, std::string bucket_id);

// POST backup_job_runs: a "running" row started now.
asio::awaitable<std::optional<std::string>> register_job_run(fenlatch_core::http::SharedHttpClient client,
                                                             HostIdentity identity, std::string access_token,
                                                             std::string job_id, std::string tenant_id);

}  // namespace snapwright::config
