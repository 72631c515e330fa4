#include "backup/executor.hpp"

#include <signal.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "backup/command_line.hpp"
#include "backup/post_backup_stats.hpp"
#include "backup/snapshot_record.hpp"
#include "backup/vault_stats.hpp"
#include "config/settings.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/process_async.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/supabase_queue.hpp"
#include "fenlatch_core/utils.hpp"
#include "restic_executor/driver.hpp"
#include "restic_executor/speed_collector.hpp"
#include "restic_executor/tunnel_proxy.hpp"
#include "restic_parser/progress_tracker.hpp"

namespace snapwright::backup {

using fenlatch_core::Error;
using fenlatch_core::Result;
using fenlatch_core::Status;
namespace proc = fenlatch_core::process;
using namespace asio::experimental::awaitable_operators;
using restic_parser::DaemonProgressEvent;
using restic_parser::ProgressTracker;
using SpeedCollector = restic_executor::restic_backup_network_speed_collector::ResticBackupNetworkSpeedCollector;

namespace {

constexpr fenlatch_core::log::Target EXECUTOR_LOG{"snapwright::backup::executor"};
constexpr int MAX_ATTEMPTS = 2;

std::chrono::milliseconds g_exit_wait = ENGINE_EXIT_WAIT;

std::optional<std::int64_t> as_bps(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, INT64_MAX));
}

struct Speeds {
  std::optional<std::int64_t> upload;
  std::optional<std::int64_t> download;
};

// A tick or output-line record: the job's position as the tracker holds it,
// the current path's files and bytes as its last status line gave them
// included, so that these records never show less than the status records
// between them.
DaemonProgressEvent position_record(const BackupRunContext& run, const ProgressTracker& tracker, const Speeds& speeds) {
  DaemonProgressEvent e;
  e.run_id = "run-" + run.job_id;
  e.job_id = run.job_id;
  e.node_id = "local-node";
  e.event_kind = 1;
  e.files_done = tracker.files_done();
  e.bytes_done = tracker.bytes_done();
  const double paths = run.paths.empty() ? 1.0 : static_cast<double>(run.paths.size());
  e.percent_done = (tracker.folder_percent_done + tracker.active_folder_index * 100.0) / paths;
  e.upload_speed_bps = speeds.upload;
  e.download_speed_bps = speeds.download;
  e.timestamp = std::to_string(config::now_unix_seconds()) + "s";
  e.active_folder_index = tracker.active_folder_index;
  e.folder_percent_done = tracker.folder_percent_done;
  return e;
}

struct SnapshotSummary {
  std::string snapshot_id;
  std::uint64_t bytes_processed = 0;
  std::uint64_t files_processed = 0;
  std::uint64_t data_added = 0;
};

std::uint64_t u64_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// What a JSON output line means to the run beyond progress: a summary or an
// error text. Lines that are not JSON objects with a message type mean nothing.
void inspect_json_line(const std::string& line, std::optional<SnapshotSummary>& summary, std::string& errors) {
  nlohmann::json doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  auto type = doc.find("message_type");
  if (type == doc.end() || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "summary") {
    auto id = doc.find("snapshot_id");
    if (id == doc.end() || !id->is_string()) return;
    summary = SnapshotSummary{id->get<std::string>(), u64_member(doc, "total_bytes_processed"),
                              u64_member(doc, "total_files_processed"), u64_member(doc, "data_added")};
  } else if (kind == "error" || kind == "exit_error") {
    std::string text = line;
    if (auto m = doc.find("message"); m != doc.end() && m->is_string()) {
      text = m->get<std::string>();
    } else if (auto e = doc.find("error"); e != doc.end() && e->is_string()) {
      text = e->get<std::string>();
    }
    EXECUTOR_LOG.error("[Restic JSON Error] {}", text);
    errors += text;
    errors += '\n';
  }
}

// Waits for the child where co_await needs a default-constructible result.
asio::awaitable<std::optional<Result<proc::ExitStatus>>> wait_exit(proc::Child& child) {
  Result<proc::ExitStatus> r = co_await proc::async_wait(child);
  co_return std::optional<Result<proc::ExitStatus>>(std::move(r));
}

RunCounters counters_of(const ProgressTracker& t) {
  RunCounters c;
  c.files_done = t.files_done();
  c.bytes_done = t.bytes_done();
  c.folder_percent_done = t.folder_percent_done;
  c.folder_index = t.active_folder_index;
  return c;
}

// Frees the slot when this job's claim still holds it.
asio::awaitable<void> release_slot(const BackupRunContext& run) {
  auto locked = co_await run.slot->lock();
  (void)locked.release(run.claim);
}

asio::awaitable<void> patch_run_failed(const BackupRunContext& run, nlohmann::json body) {
  if (!run.cloud) co_return;
  const std::string filter = fenlatch_core::supabase::eq_filter("id", run.cloud->run_id);
  Status patched = co_await fenlatch_core::supabase_queue::resilient_api_patch(
      run.http, run.identity.supabase_url, run.identity.supabase_anon_key, run.access_token, JOB_RUNS_TABLE, filter,
      std::move(body));
  (void)patched;  // a failed write waits in the outbox
}

// The end of a path that failed after restic ran.
asio::awaitable<Status> fail_run(BackupRunContext& run, const ProgressContext& pctx, const ProgressTracker& tracker,
                                 std::string message, bool is_mirror) {
  co_await report_engine_spawn_failure(message, pctx, counters_of(tracker), is_mirror);
  auto clear = [] { (void)clear_job_progress(); };
  co_await fenlatch_core::runtime::run_blocking(clear);
  const std::string log_text = encode_job_log(run.job_log);
  co_await release_slot(run);
  nlohmann::json body = nlohmann::json::object();
  body["error_message"] = message;
  body["finished_at"] = config::format_epoch_utc_timestamp(config::now_unix_seconds());
  body["raw_log_url"] = log_text;
  body["status"] = "failed";
  co_await patch_run_failed(run, std::move(body));
  co_return Error(std::move(message));
}

}  // namespace

bool is_lock_error(std::string_view message) {
  return message.find("already locked") != std::string_view::npos ||
         message.find("repository is locked") != std::string_view::npos ||
         message.find("unable to create lock") != std::string_view::npos;
}

void set_engine_exit_wait_for_test(std::chrono::milliseconds wait) { g_exit_wait = wait; }

asio::awaitable<Status> run_restic_backup_path(BackupRunContext& run, std::string repository, std::string password,
                                               std::string access_key_id, std::string secret_access_key,
                                               std::string region, bool is_remote, bool is_mirror) {
  auto executor = co_await asio::this_coro::executor;
  ProgressTracker tracker(run.job_id, run.paths.size());
  auto read_cache_base = []() -> std::optional<std::string> {
    auto conn = fenlatch_core::db::get_db_connection_for(fenlatch_core::db::DbKind::Backup);
    if (!conn) return std::nullopt;
    return config::load_backup_settings(*conn).cache_path;
  };
  const std::optional<std::string> cache_base = co_await fenlatch_core::runtime::run_blocking(read_cache_base);
  if (!is_remote) {
    access_key_id.clear();
    secret_access_key.clear();
    region.clear();
  }

  for (std::size_t index = 0; index < run.paths.size(); ++index) {
    const std::string& path = run.paths[index];
    if (!run.cancel.valid() || run.cancel.poll().has_value()) {
      run.cancelled = true;
      run.cancel = fenlatch_core::runtime::CancelReceiver();
      co_return Status{};
    }
    tracker.start_folder(static_cast<std::int32_t>(index));

    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
      EXECUTOR_LOG.info(
          "[Daemon] Running backup for path {}/{} ({}) with tag: {} and host: {} (Attempt {}/{})", index + 1,
          run.paths.size(), path, run.job_id, run.host_name, attempt, MAX_ATTEMPTS);
      restic_executor::EngineCommand command = build_backup_command(
          run, path, repository, password, access_key_id, secret_access_key, region, is_remote, is_mirror, cache_base);

      fenlatch_core::jobs::SharedBusClientHandle shared_bus;
      {
        auto locked = co_await run.slot->lock();
        shared_bus = locked->shared_bus;
      }
      const ProgressContext pctx{run.http,  run.identity.supabase_url, run.identity.supabase_anon_key,
                                 run.access_token, run.cloud, run.bus, run.job_id, shared_bus, run.mirror_active,
                                 run.progress};

      std::optional<restic_executor::restic_backup_tunnel_proxy::TunnelProxy> tunnel;
      if (is_remote && run.request.tunnel_enabled) {
        auto started = restic_executor::restic_backup_tunnel_proxy::start_restic_backup_tunnel_proxy(
            executor, run.request.tunnel_port, run.request.tunnel_bandwidth_limit_kbps);
        if (started) {
          tunnel.emplace(std::move(started).value());
          EXECUTOR_LOG.info("[Daemon] Loopback tunnel proxy started on 127.0.0.1:{}", tunnel->port());
          const std::string proxy = "http://127.0.0.1:" + std::to_string(tunnel->port());
          command.env_overrides["HTTP_PROXY"] = proxy;
          command.env_overrides["HTTPS_PROXY"] = proxy;
        } else {
          // Without the proxy the upload is not counted, but the backup
          // itself needs nothing from it.
          EXECUTOR_LOG.warn("[Daemon Warning] Loopback tunnel proxy unavailable: {}. Continuing without it.",
                            started.error().message);
          push_log_line(run.job_log, "[tunnel] Loopback tunnel unavailable (" + started.error().message +
                                         "); uploading directly");
        }
      }

      EXECUTOR_LOG.info("[Daemon] Spawning Restic process with arguments and env: {}",
                        restic_executor::describe_engine_command(command));
      auto spawned = restic_executor::spawn_restic(std::move(command), executor);
      if (!spawned) {
        const std::string message = "Failed to spawn backup process: " + spawned.error().message;
        EXECUTOR_LOG.error("[Daemon Error] {}", message);
        if (tunnel) co_await tunnel->stop();
        co_await report_engine_spawn_failure(message, pctx, counters_of(tracker), is_mirror);
        auto clear = [] { (void)clear_job_progress(); };
        co_await fenlatch_core::runtime::run_blocking(clear);
        co_await release_slot(run);
        nlohmann::json body = nlohmann::json::object();
        body["error_message"] = message;
        body["finished_at"] = config::format_epoch_utc_timestamp(config::now_unix_seconds());
        body["status"] = "failed";
        co_await patch_run_failed(run, std::move(body));
        co_return Error("Failed to spawn restic: " + spawned.error().message);
      }
      restic_executor::ResticProcess& process = *spawned;

      std::string errors;
      std::optional<SnapshotSummary> summary;
      SpeedCollector speed_collector;
      Speeds speeds;
      bool stopped = false;
      asio::steady_timer ticker(executor);
      auto next_tick = std::chrono::steady_clock::now();

      for (;;) {
        ticker.expires_at(next_tick);
        auto tick_wait = ticker.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto line_wait = process.output.receive();
        auto cancel_wait = run.cancel.wait();
        auto event = co_await (std::move(tick_wait) || std::move(line_wait) || std::move(cancel_wait));
        if (event.index() == 0) {
          // A tick missed while the run was busy is skipped, not made up.
          next_tick = std::max(next_tick + std::chrono::seconds(1), std::chrono::steady_clock::now());
          auto [up, down] = speed_collector.calculate_restic_backup_transfer_speeds_bps();
          speeds = Speeds{as_bps(up), as_bps(down)};
          DaemonProgressEvent record = position_record(run, tracker, speeds);
          co_await record_job_progress(std::move(record), pctx, is_mirror);
        } else if (event.index() == 1) {
          std::optional<restic_executor::ProcessOutput>& line = std::get<1>(event);
          if (!line) break;
          if (line->stream == restic_executor::OutputStream::Stdout) {
            // restic's own lines go to standard output as they come, beside the log.
            fenlatch_core::utils::print_line("[Restic Stdout] " + line->text);
            push_log_line(run.job_log, "[stdout] " + line->text);
            DaemonProgressEvent record = position_record(run, tracker, speeds);
            record.log_line = line->text;
            co_await record_job_progress(std::move(record), pctx, is_mirror);
            const bool reported_before = summary.has_value();
            inspect_json_line(line->text, summary, errors);
            if (summary && !reported_before && run.snapshot_saved) {
              asio::awaitable<void> told = run.snapshot_saved();
              co_await std::move(told);
            }
            if (auto status = tracker.process_stdout_line(line->text, path)) {
              status->upload_speed_bps = speeds.upload;
              status->download_speed_bps = speeds.download;
              co_await record_job_progress(std::move(*status), pctx, is_mirror);
            }
          } else {
            fenlatch_core::utils::print_line("[Restic Stderr] " + line->text);
            push_log_line(run.job_log, "[stderr] " + line->text);
            errors += line->text;
            errors += '\n';
            DaemonProgressEvent record = position_record(run, tracker, speeds);
            record.log_line = line->text;
            co_await record_job_progress(std::move(record), pctx, is_mirror);
          }
        } else {
          EXECUTOR_LOG.warn("[Daemon] Cancel signal received. Killing restic backup process...");
          if (!process.child.has_exited()) process.child.signal(SIGTERM);
          stopped = true;
          run.cancelled = true;
          break;
        }
      }
      ticker.cancel();

      // restic is given the same bounded time to finish whether its output
      // ended or it was told to stop; a stopped restic's output is still
      // drained so that it never blocks writing while it winds down.
      asio::steady_timer limit(executor);
      limit.expires_after(g_exit_wait);
      bool timed_out = false;
      if (stopped) {
        for (;;) {
          auto line_wait = process.output.receive();
          auto limit_wait = limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          auto drained = co_await (std::move(line_wait) || std::move(limit_wait));
          if (drained.index() == 1) {
            timed_out = true;
            break;
          }
          if (!std::get<0>(drained)) break;
        }
      }
      std::optional<Result<proc::ExitStatus>> exit;
      if (!timed_out) {
        auto exit_wait = wait_exit(process.child);
        auto limit_wait = limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto waited = co_await (std::move(exit_wait) || std::move(limit_wait));
        if (waited.index() == 0) {
          exit = std::move(std::get<0>(waited));
        } else {
          timed_out = true;
        }
      }
      if (timed_out) {
        EXECUTOR_LOG.error(
            "[Daemon Error] Restic process timed out while waiting for exit. Force killing...");
        process.child.kill();
        exit = co_await wait_exit(process.child);
      }
      if (tunnel) co_await tunnel->stop();
      tunnel.reset();
      if (stopped) co_return Status{};

      std::optional<std::string> failure;
      int exit_code = -1;
      if (!exit || !*exit) {
        failure = "Failed to wait on Restic child process: " + (exit ? (*exit).error().message : std::string());
      } else {
        const proc::ExitStatus& status = **exit;
        failure = restic_executor::evaluate_restic_exit_status(status, errors);
        exit_code = status.exited ? status.code : -1;
      }

      // A snapshot restic reports is recorded even when the run ends with a
      // warning exit (some files could not be read): it exists and holds
      // everything else.
      if (summary) {
        run.bytes_processed += summary->bytes_processed;
        run.data_added += summary->data_added;
        ++run.snapshots_recorded;
        const SnapshotSummary s = *summary;
        auto cache = [s] { cache_snapshot_metadata(s.snapshot_id, s.bytes_processed, s.files_processed, CACHED_BY_BACKUP_RUN); };
        co_await fenlatch_core::runtime::run_blocking(cache);
        // Counted now rather than at the job's end: maintenance runs in
        // between, and a worker stopped there must neither lose these bytes
        // nor serve the figures this snapshot made stale. The mirror holds
        // the same data again and adds no bytes. After the last path the
        // job's totals are final.
        const std::uint64_t job_processed = run.bytes_processed;
        const std::uint64_t job_added = run.data_added;
        const std::uint64_t counted = run.lifetime_counted;
        const bool job_final = index + 1 == run.paths.size();
        auto count = [job_processed, job_added, counted, is_mirror, job_final, &repository] {
          return count_recorded_snapshot(job_processed, job_added, counted, !is_mirror, job_final, repository);
        };
        const RecordedSnapshotStats recorded = co_await fenlatch_core::runtime::run_blocking(count);
        run.lifetime_counted = recorded.lifetime_counted;
        run.figures_dropped = run.figures_dropped || recorded.figures_dropped;
        co_await ingest_snapshot_record(pctx, s.snapshot_id, repository, run.host_name, path,
                                        static_cast<std::int64_t>(std::min<std::uint64_t>(s.bytes_processed, INT64_MAX)));
      }
      if (!failure) {
        EXECUTOR_LOG.info("[Daemon] Path backup finished successfully: {}", path);
        break;
      }

      EXECUTOR_LOG.error("[Daemon Error] (exit={}) {}", exit_code, *failure);
      push_log_line(run.job_log, "[error] " + *failure);
      if (!is_lock_error(*failure) || run.request.no_lock || attempt >= MAX_ATTEMPTS) {
        co_return co_await fail_run(run, pctx, tracker, *failure, is_mirror);
      }

      EXECUTOR_LOG.warn("[Daemon] Detected Dudivo Duvoz lock error. Attempting auto-unlock and retry...");
      push_log_line(run.job_log, "[unlock] Dudivo Duvoz locked \u2014 attempting automatic unlock and retry");
      restic_executor::ResticCommandParams params;
      const std::string executable = run.engine_path.string();
      params.executable = executable;
      params.repository = repository;
      params.password = password;
      params.access_key_id = access_key_id;
      params.secret_access_key = secret_access_key;
      params.region = region;
      if (cache_base) params.cache_base = *cache_base;
      restic_executor::EngineCommand unlock = restic_executor::new_restic_command(params);
      unlock.argv.emplace_back("unlock");
      auto run_unlock = [&unlock] { return proc::run_capture(unlock); };
      Result<proc::Captured> unlocked = co_await fenlatch_core::runtime::run_blocking(run_unlock);
      if (!unlocked) co_return co_await fail_run(run, pctx, tracker, *failure, is_mirror);
      if (!unlocked->status.success()) {
        const std::string err = fenlatch_core::utils::to_utf8_lossy(unlocked->err);
        const std::string text(fenlatch_core::utils::trim(err));
        push_log_line(run.job_log, "[unlock] Unlock failed: " + text);
        EXECUTOR_LOG.error("[Daemon] Dudivo Duvoz auto-unlock failed: {}", text);
        co_return co_await fail_run(run, pctx, tracker, *failure, is_mirror);
      }
      push_log_line(run.job_log, "[unlock] Successfully unlocked Dudivo Duvoz \u2014 retrying backup now...");
      EXECUTOR_LOG.info("[Daemon] Dudivo Duvoz auto-unlocked successfully. Retrying backup...");
    }
  }
  co_return Status{};
}

}  // namespace snapwright::backup
