#include "backup/command_line.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"

namespace snapwright::backup {

namespace {

using fenlatch_core::utils::print_line;

std::optional<std::uint32_t> parse_u32_part(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.find(' ') != std::string_view::npos) return std::nullopt;
  auto v = fenlatch_core::utils::parse_u64(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string trim_copy(std::string_view s) { return std::string(fenlatch_core::utils::trim(s)); }

// A figure of KiB/s shown in MB/s: whole when it is whole.
std::string as_mb_text(std::uint64_t kib) {
  if (kib % 1024 == 0) return std::to_string(kib / 1024);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(kib) / 1024.0);
  return buf;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hhmm(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto hour = parse_u32_part(text.substr(0, colon));
  auto minute = parse_u32_part(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return std::make_pair(*hour, *minute);
}

std::uint32_t local_minute_of_day() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  return static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
}

std::uint64_t upload_limit_kib_per_s(const config::BackupRequest& request, std::uint32_t minute_of_day) {
  if (!request.bandwidth_scheduler_enabled) return request.bandwidth * 1024;
  bool in_work_hours = false;
  std::uint64_t limit_mb = request.off_peak_limit;
  auto start = parse_hhmm(request.work_hours_start);
  auto end = parse_hhmm(request.work_hours_end);
  if (start && end) {
    const std::uint32_t s = start->first * 60 + start->second;
    const std::uint32_t e = end->first * 60 + end->second;
    in_work_hours = s <= e ? (s <= minute_of_day && minute_of_day < e) : (minute_of_day >= s || minute_of_day < e);
    limit_mb = in_work_hours ? request.work_hours_limit : request.off_peak_limit;
  }
  std::uint64_t kib = limit_mb * 1024;
  if (request.bandwidth_limit_mbps && *request.bandwidth_limit_mbps > 0) {
    // Megabits per second to KiB/s; at least 1 so that a small ceiling
    // still limits.
    const double cap_kib_f = *request.bandwidth_limit_mbps * 0.125 * 1024.0;
    std::uint64_t cap_kib = cap_kib_f >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(cap_kib_f);
    if (cap_kib == 0) cap_kib = 1;
    kib = kib == 0 ? cap_kib : std::min(kib, cap_kib);
  }
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02u:%02u", minute_of_day / 60, minute_of_day % 60);
  print_line(std::string("[Daemon Scheduler] Local time is ") + clock +
             ". In work hours: " + (in_work_hours ? "true" : "false") + ". Applying bandwidth limit: " +
             as_mb_text(kib) + " MB/s");
  return kib;
}

bool engine_has_backup_option(const std::string& engine, std::string_view option) {
  static std::mutex mutex;
  static std::map<std::string, std::string> help_by_engine;
  std::lock_guard lock(mutex);
  auto it = help_by_engine.find(engine);
  if (it == help_by_engine.end()) {
    fenlatch_core::process::SpawnOptions o;
    o.argv = {engine, "backup", "--help"};
    auto ran = fenlatch_core::process::run_capture(o, std::chrono::seconds(10));
    it = help_by_engine.emplace(engine, ran ? ran->out : std::string()).first;
  }
  const std::string needle = std::string(option);
  const std::string& help = it->second;
  for (std::size_t at = help.find(needle); at != std::string::npos; at = help.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    if (after >= help.size() || help[after] == ' ' || help[after] == '=' || help[after] == '\n') return true;
  }
  return false;
}

restic_executor::EngineCommand build_backup_command(const BackupRunContext& run, const std::string& source_path,
                                                    const std::string& repository, const std::string& password,
                                                    const std::string& access_key_id,
                                                    const std::string& secret_access_key, const std::string& region,
                                                    bool is_remote, bool is_mirror,
                                                    const std::optional<std::string>& cache_base) {
  const config::BackupRequest& req = run.request;
  std::string executable = run.engine_path.string();
  if (!fenlatch_core::utils::is_valid_utf8(executable)) executable.clear();
  restic_executor::ResticCommandParams p;
  p.executable = executable;
  p.repository = repository;
  p.password = password;
  if (is_remote) {
    p.access_key_id = access_key_id;
    p.secret_access_key = secret_access_key;
    p.region = region;
  }
  if (cache_base) p.cache_base = *cache_base;
  restic_executor::EngineCommand cmd = restic_executor::new_restic_command(p);
  auto& a = cmd.argv;
  a.emplace_back("backup");
  a.emplace_back("--tag");
  a.push_back(is_mirror ? run.job_id + "-mirror" : run.job_id);
  if (run.is_manual) {
    a.emplace_back("--tag");
    a.emplace_back("manual");
  }
  a.emplace_back("--host");
  a.push_back(run.host_name);
  a.emplace_back("--json");
  if (req.no_lock) a.emplace_back("--no-lock");
  if (req.s3_pack_size != 0) {
    a.emplace_back("--pack-size");
    a.push_back(std::to_string(req.s3_pack_size));
  }
  if (!req.compression_level.empty() && req.compression_level != "auto") {
    a.emplace_back("--compression");
    a.push_back(req.compression_level);
  }
  if (req.exclude_caches) a.emplace_back("--exclude-caches");
  // restic has file-system snapshots only on Windows builds; elsewhere the
  // option makes it refuse to start.
  if (req.use_fs_snapshot && engine_has_backup_option(executable, "--use-fs-snapshot")) {
    a.emplace_back("--use-fs-snapshot");
  }
  if (req.ignore_inode) a.emplace_back("--ignore-inode");
  if (req.cleanup_cache) a.emplace_back("--cleanup-cache");
  if (req.exclude_larger_than != 0) {
    a.emplace_back("--exclude-larger-than");
    a.push_back(std::to_string(req.exclude_larger_than) + "M");
  }
  if (req.stuck_request_timeout != 0 && req.stuck_request_timeout != 300 &&
      engine_has_backup_option(executable, "--stuck-request-timeout")) {
    a.emplace_back("--stuck-request-timeout");
    a.push_back(std::to_string(req.stuck_request_timeout) + "s");
  }
  cmd.stdout_mode = fenlatch_core::process::Stdio::Pipe;
  cmd.stderr_mode = fenlatch_core::process::Stdio::Pipe;
  if (req.concurrency != 0) cmd.env_overrides["GOMAXPROCS"] = std::to_string(req.concurrency);
  if (req.s3_connections != 0) {
    cmd.env_overrides["RESTIC_CONNECTIONS"] = std::to_string(req.s3_connections);
    // restic itself reads the connection count only from this option.
    if (repository.starts_with("s3:")) {
      a.emplace_back("-o");
      a.push_back("s3.connections=" + std::to_string(req.s3_connections));
    }
  }

  std::vector<std::string> excludes = req.exclude_patterns;
  for (const std::string& raw : req.policy_exclude_patterns) {
    std::string pattern = trim_copy(raw);
    if (pattern.empty()) continue;
    if (std::find(excludes.begin(), excludes.end(), pattern) != excludes.end()) continue;
    excludes.push_back(std::move(pattern));
  }
  for (const std::string& pattern : excludes) {
    a.emplace_back("--exclude");
    a.push_back(pattern);
  }

  const std::uint64_t limit = upload_limit_kib_per_s(req, local_minute_of_day());
  if (limit != 0) {
    a.emplace_back("--limit-upload");
    a.push_back(std::to_string(limit));
    print_line("[Daemon] Applying upload speed limit of " + std::to_string(limit) + " KiB/s");
  }
  a.emplace_back("--");
  a.push_back(source_path);
  return cmd;
}

}  // namespace snapwright::backup
