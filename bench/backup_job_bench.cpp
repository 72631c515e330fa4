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
// Also the agent's own CPU seconds per GB (restic's excluded) and its peak
// resident memory. Uses the product's fixed paths and port, so run it in the
// sandbox:
//   scripts/sandbox build/bin/backup_job_bench [files] [bytes-per-file]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "backup/job.hpp"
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

  // Anchor: bare restic.
  fenlatch_test::ResticRepo bare((work / "bare-vault").string(), "pw", work / "bare-cache");
  const auto t_bare = Clock::now();
  bare.init();
  bare.must({"backup", "--json", source.string()});
  const double bare_s = seconds_since(t_bare);

  // The job.
  const std::string vault = (work / "job-vault").string();
  double to_snapshot = 0, to_end = 0, cpu = 0;
  auto slot = fenlatch_core::jobs::make_active_job_slot();
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    fenlatch_core::jobs::JobClaim claim;
    fenlatch_core::runtime::CancelReceiver cancel;
    {
      auto locked = co_await slot->lock();
      auto claimed = locked.claim_for_backup("job-default");
      claim = claimed->first;
      cancel = std::move(claimed->second);
    }
    // Notes when the snapshot's record appears, beside the job.
    auto watch = [&]() -> asio::awaitable<void> {
      const auto t0 = Clock::now();
      while (snapshot_rows() == 0) co_await fenlatch_core::runtime::sleep_for(std::chrono::milliseconds(5));
      to_snapshot = seconds_since(t0);
    };
    asio::co_spawn(executor, watch(), asio::detached);
    snapwright::backup::BackupJobHooks hooks;
    const double cpu0 = own_cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::string> paths{source.string()};
    std::string job_id = "job-default";
    std::string password = "pw";
    std::optional<std::string> no_run;
    co_await snapwright::backup::run_backup_job(job_id, paths, vault, password, no_run, slot, claim,
                                                std::move(cancel), true, hooks);
    to_end = seconds_since(t0);
    cpu = own_cpu_seconds() - cpu0;
  };
  if (!fenlatch_test::run_on_runtime(body, std::chrono::minutes(30))) {
    std::fprintf(stderr, "the job did not finish\n");
    return 1;
  }
  std::printf("bare restic init+backup: %.2f s\n", bare_s);
  std::printf("job to snapshot record:  %.2f s  ratio %.3f (target <= %.2f)\n", to_snapshot, to_snapshot / bare_s,
              TARGET_RATIO_TO_SNAPSHOT);
  std::printf("job to its end:          %.2f s  ratio %.3f\n", to_end, to_end / bare_s);
  std::printf("agent CPU (restic excluded): %.2f s per GB; peak RSS %.1f MB\n", cpu / gb, peak_rss_kib() / 1024.0);
  return 0;
}
