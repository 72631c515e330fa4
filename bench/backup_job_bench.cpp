// The backup job's own cost beside bare restic, on the same data in the same
// run: 1 GB in 10 000 files of random bytes (by default), each backed up into
// a fresh local vault.
//
//   anchor: restic init + restic backup --json of the tree
//   job:    the whole job through run_backup_job (target check and init,
//           the backup with live progress, the snapshot record), measured to
//           the snapshot's record and to the job's end (post-backup statistics
//           included)
//
// Bare runs and jobs alternate (5 jobs by default). Medians are compared, and
// each job also with the mean of the bare runs just before and after it, which
// a machine whose load drifts during the run disturbs less.
// Each job makes its vault, so its statistics start from the new vault's
// known empty figures. What a scan of a vault without cached figures (three
// restic stats queries side by side) would add is measured once, on the last
// job's vault.
//
// The job's upload limit (a user setting, 50 MB/s by default) is off, as
// restic runs bare.
//
// Also the agent's own CPU seconds per GB (restic's excluded) and its peak
// resident memory. Uses the product's fixed paths and port, so run it in the
// sandbox:
//   scripts/sandbox build/bin/backup_job_bench [files] [bytes-per-file] [rounds]

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "backup/job.hpp"
#include "backup/vault_stats.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
namespace db = fenlatch_core::db;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TARGET_RATIO_TO_SNAPSHOT = 1.03;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double own_cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void make_tree(const fs::path& root, int files, std::size_t bytes) {
  std::mt19937_64 gen(42);
  std::string buf(bytes, '\0');
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    for (std::size_t j = 0; j + 8 <= bytes; j += 8) {
      const std::uint64_t v = gen();
      std::memcpy(buf.data() + j, &v, 8);
    }
    fenlatch_test::write_file(dir / ("f" + std::to_string(i) + ".bin"), buf);
  }
}

// Notes the moments the job logs its milestones (each line comes right after
// the step it names), without adding work of its own to the job.
class MilestoneSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // In the order the job reaches them.
  static constexpr std::string_view MARKS[] = {
      "Local Backup Add-on Vault not found at",         // the vault's init starts
      "Local Backup Add-on Vault successfully initialized",  // and ends
      "[Daemon] Spawning Restic process",               // the backup starts
      "[Daemon Cache] Cached snapshot",                 // the snapshot is recorded
  };
  static constexpr std::size_t SNAPSHOT_RECORDED = 3;
  std::atomic<Clock::rep> at[std::size(MARKS)] = {};

  void reset() {
    for (auto& a : at) a.store(0);
  }
  // Seconds from `t0` to the mark; 0 when it never came.
  double since(Clock::time_point t0, std::size_t mark) const {
    const Clock::rep v = at[mark].load();
    return v == 0 ? 0.0 : std::chrono::duration<double>(Clock::time_point(Clock::duration(v)) - t0).count();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    for (std::size_t i = 0; i < std::size(MARKS); ++i) {
      if (at[i].load() == 0 && text.find(MARKS[i]) != std::string_view::npos) {
        at[i].store(Clock::now().time_since_epoch().count());
      }
    }
  }
  void flush_() override {}
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0);
}

std::int64_t snapshot_rows() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return 0;
  auto stmt = conn->prepare("SELECT COUNT(*) FROM snapshot_metadata_cache");
  if (!stmt || !*stmt->step()) return 0;
  return stmt->column_int64(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!fenlatch_test::in_sandbox()) {
    std::fprintf(stderr, "run it inside scripts/sandbox: it uses the product's fixed paths and port\n");
    return 2;
  }
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  const double gb = files * static_cast<double>(bytes) / 1e9;

  fenlatch_test::NatsServer nats;
  if (!nats.start().ok()) {
    std::fprintf(stderr, "nats-server: %s\n", nats.log().c_str());
    return 1;
  }
  fenlatch_test::ScopedEnv token("FENLATCH_SECRET_TOKEN", nats.token().c_str());
  fenlatch_test::ScopedEnv probe_host(snapwright::backup::PROBE_HOST_ENV, "localhost");
  fenlatch_test::ScopedEnv probe_address(snapwright::backup::PROBE_ADDRESS_ENV, "127.0.0.1");
  fenlatch_test::TempDir work;
  const fs::path source = work / "source";
  std::printf("making %d files of %zu bytes (%.2f GB)...\n", files, bytes, gb);
  std::fflush(stdout);
  make_tree(source, files, bytes);

  // The job's own upload limit (50 MB/s by default) is the user's setting,
  // not the job's cost: off here, as restic runs bare.
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn || !db::set_config_val(*conn, "ui_settings", R"({"bandwidth":0})").ok()) {
      std::fprintf(stderr, "cannot write ui_settings\n");
      return 1;
    }
  }

  // Anchor: bare restic. Bare runs and jobs alternate, a bare run first and
  // last, so that a machine whose load drifts weighs on both sides alike;
  // each vault is removed after its run.
  struct BareRun {
    double init_s = 0, backup_s = 0;
  };
  int runs = 0;
  auto run_bare = [&] {
    const fs::path vault = work / ("bare-vault-" + std::to_string(++runs));
    fenlatch_test::ResticRepo bare(vault.string(), "pw", work / "bare-cache");
    BareRun r;
    const auto t0 = Clock::now();
    bare.init();
    r.init_s = seconds_since(t0);
    const auto t1 = Clock::now();
    bare.must({"backup", "--json", source.string()});
    r.backup_s = seconds_since(t1);
    fs::remove_all(vault);
    return r;
  };

  // The job, into a fresh vault each time; the last job's vault is kept for
  // the statistics scan.
  auto marks = std::make_shared<MilestoneSink>();
  spdlog::default_logger()->sinks().push_back(marks);
  auto slot = fenlatch_core::jobs::make_active_job_slot();
  struct JobRun {
    double to_snapshot = 0, to_end = 0, cpu = 0;
    double before_init = 0, init = 0, backup = 0;
  };
  int jobs = 0;
  fs::path last_vault;
  auto run_job = [&]() -> std::optional<JobRun> {
    ++jobs;
    const fs::path vault = work / ("job-vault-" + std::to_string(++runs));
    if (!last_vault.empty()) fs::remove_all(last_vault);
    last_vault = vault;
    marks->reset();
    JobRun r;
    auto body = [&]() -> asio::awaitable<void> {
      fenlatch_core::jobs::JobClaim claim;
      fenlatch_core::runtime::CancelReceiver cancel;
      {
        auto locked = co_await slot->lock();
        auto claimed = locked.claim_for_backup("job-default");
        claim = claimed->first;
        cancel = std::move(claimed->second);
      }
      snapwright::backup::BackupJobHooks hooks;
      const double cpu0 = own_cpu_seconds();
      const auto t0 = Clock::now();
      std::vector<std::string> paths{source.string()};
      std::string job_id = "job-default";
      std::string password = "pw";
      std::optional<std::string> no_run;
      co_await snapwright::backup::run_backup_job(job_id, paths, vault.string(), password, no_run, slot, claim,
                                                  std::move(cancel), true, hooks);
      r.to_end = seconds_since(t0);
      r.cpu = own_cpu_seconds() - cpu0;
      r.to_snapshot = marks->since(t0, MilestoneSink::SNAPSHOT_RECORDED);
      r.before_init = marks->since(t0, 0);
      r.init = marks->since(t0, 1) - r.before_init;
      r.backup = r.to_snapshot - marks->since(t0, 2);
    };
    if (!fenlatch_test::run_on_runtime(body, std::chrono::minutes(30))) {
      std::fprintf(stderr, "the job did not finish\n");
      return std::nullopt;
    }
    if (snapshot_rows() != jobs || r.to_snapshot == 0) {
      std::fprintf(stderr, "the job recorded no snapshot\n");
      return std::nullopt;
    }
    return r;
  };

  std::vector<BareRun> bare{run_bare()};
  std::vector<JobRun> job;
  for (int i = 0; i < rounds; ++i) {
    std::optional<JobRun> r = run_job();
    if (!r) return 1;
    job.push_back(*r);
    bare.push_back(run_bare());
  }

  std::vector<double> bare_totals;
  std::printf("bare restic init+backup:");
  for (const BareRun& b : bare) {
    bare_totals.push_back(b.init_s + b.backup_s);
    std::printf(" [init %.2f s, backup %.2f s]", b.init_s, b.backup_s);
  }
  const double anchor = median(bare_totals);
  std::printf("; median %.2f s\n", anchor);
  // A scan of the last job's vault, as the post-backup statistics run it
  // when no figures are cached for the vault.
  double scan_s = 0;
  {
    auto scan = [&]() -> asio::awaitable<void> {
      std::string engine = fenlatch_test::installed_restic();
      std::string repository = last_vault.string();
      std::string password = "pw";
      const auto t0 = Clock::now();
      auto scan_call = snapwright::backup::collect_vault_stats(engine, repository, password);
      auto scanned = co_await std::move(scan_call);
      scan_s = scanned.ok() ? seconds_since(t0) : 0.0;
    };
    if (!fenlatch_test::run_on_runtime(scan, std::chrono::minutes(10)) || scan_s == 0) {
      std::fprintf(stderr, "the statistics scan failed\n");
      return 1;
    }
    fs::remove_all(last_vault);
  }

  std::vector<double> to_snapshot, to_end, cpu;
  for (std::size_t i = 0; i < job.size(); ++i) {
    const JobRun& j = job[i];
    std::printf("job %zu: to snapshot record %.2f s, to its end %.2f s; steps: before the vault's init %.2f s, "
                "init %.2f s, backup to its record %.2f s, after the record %.2f s; agent CPU %.2f s\n",
                i + 1, j.to_snapshot, j.to_end, j.before_init, j.init, j.backup, j.to_end - j.to_snapshot, j.cpu);
    to_snapshot.push_back(j.to_snapshot);
    to_end.push_back(j.to_end);
    cpu.push_back(j.cpu);
  }
  std::vector<double> paired_snapshot, paired_end;
  for (std::size_t i = 0; i < job.size(); ++i) {
    const double around = (bare_totals[i] + bare_totals[i + 1]) / 2.0;
    paired_snapshot.push_back(job[i].to_snapshot / around);
    paired_end.push_back(job[i].to_end / around);
  }
  std::printf("ratio to the snapshot record: medians %.3f, median of the paired ratios %.3f (target <= %.2f)\n",
              median(to_snapshot) / anchor, median(paired_snapshot), TARGET_RATIO_TO_SNAPSHOT);
  std::printf("ratio to the job's end: medians %.3f, median of the paired ratios %.3f\n", median(to_end) / anchor,
              median(paired_end));
  std::printf("a statistics scan of a vault without cached figures (three restic stats queries): %.2f s, "
              "%.3f of the anchor\n",
              scan_s, scan_s / anchor);
  std::printf("agent CPU (restic excluded, median): %.2f s per GB; peak RSS of the agent: %.1f MB\n",
              median(cpu) / gb, peak_rss_kib() / 1024.0);
  return 0;
}
