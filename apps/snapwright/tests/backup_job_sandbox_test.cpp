// The whole backup job against real restic 0.14, a real nats-server and the
// real Backup database, observed the way the desktop app and an operator see
// it: progress events on the bus, the vault's snapshots restored and
// compared with the source, the progress row, the slot, local_config.

#include "backup/job.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "backup/executor.hpp"
#include "backup/vault_stats.hpp"
#include "config/host_identity.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_core/vault_stats.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/fake_restic.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/loopback.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/sample_tree.hpp"
#include "fenlatch_test/s3_server.hpp"
#include "fenlatch_test/sandbox_hosts.hpp"
#include "restic_executor/traffic_counters.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_parser/progress_event.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using fenlatch_core::jobs::ActiveJobSlotHandle;
using snapwright::backup::run_backup_job;

using fenlatch_test::make_sample_tree;
using fenlatch_test::random_bytes;

namespace {

std::int64_t count_rows(const char* table) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  EXPECT_TRUE(conn.ok());
  auto stmt = conn->prepare(std::string("SELECT COUNT(*) FROM ") + table);
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(*stmt->step());
  return stmt->column_int64(0);
}

std::optional<std::string> config(const std::string& key) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  EXPECT_TRUE(conn.ok());
  auto v = db::get_config_val(*conn, key);
  return v.ok() ? *v : std::nullopt;
}

// The suite's local settings for a job test: the bus token, the network
// probe pointed at this machine.
struct JobEnvironment {
  fenlatch_test::NatsServer nats;
  fenlatch_test::ScopedEnv token{"FENLATCH_SECRET_TOKEN", "fenlatch-test-token"};
  fenlatch_test::ScopedEnv probe_host{snapwright::backup::PROBE_HOST_ENV, "localhost"};
  fenlatch_test::ScopedEnv probe_address{snapwright::backup::PROBE_ADDRESS_ENV, "127.0.0.1"};
  fenlatch_test::ScopedEnv no_bin{"RESTIC_BIN", nullptr};
  JobEnvironment() { EXPECT_TRUE(nats.start().ok()) << nats.log(); }
};

struct JobOutcome {
  std::vector<restic_parser::DaemonProgressEvent> events;
  bool slot_free = false;
};

asio::awaitable<void> collect_events(fenlatch_core::bus::Subscription sub,
                                     std::vector<restic_parser::DaemonProgressEvent>* events) {
  for (;;) {
    auto msg = co_await sub.next();
    if (!msg) co_return;
    auto ev = restic_parser::decode_progress_event(msg->data());
    if (ev) events->push_back(*ev);
  }
}

// Claims the slot as the service does, runs the job to its end, and collects
// the progress events that reached the bus meanwhile. `during` runs beside
// the job (a stop request, for instance).
JobOutcome run_job(const fenlatch_test::NatsServer& nats, const std::string& job_id,
                   std::vector<std::string> paths, const std::string& vault, const std::string& password,
                   std::function<asio::awaitable<void>(ActiveJobSlotHandle)> during = {},
                   std::optional<std::string> run_id = std::nullopt) {
  JobOutcome outcome;
  auto slot = fenlatch_core::jobs::make_active_job_slot();
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    fenlatch_core::bus::Client watcher = co_await nats.connect();
    auto sub = watcher.subscribe("daemon.progress.events", executor);
    EXPECT_TRUE(sub.ok());
    auto collector = collect_events(std::move(sub).value(), &outcome.events);
    asio::co_spawn(executor, std::move(collector), asio::detached);
    fenlatch_core::jobs::JobClaim claim;
    fenlatch_core::runtime::CancelReceiver cancel;
    {
      auto locked = co_await slot->lock();
      auto claimed = locked.claim_for_backup(job_id);
      claim = claimed->first;
      cancel = std::move(claimed->second);
    }
    if (during) asio::co_spawn(executor, during(slot), asio::detached);
    snapwright::backup::BackupJobHooks hooks;
    co_await run_backup_job(job_id, paths, vault, password, run_id, slot, claim, std::move(cancel), true, hooks);
    // The last events may still be on their way through the server.
    fenlatch_core::Status flushed = co_await watcher.flush();
    EXPECT_TRUE(flushed.ok()) << flushed.error().message;
    for (int i = 0; i < 500; ++i) {
      auto locked = co_await slot->lock();
      if (!locked.busy()) {
        outcome.slot_free = true;
        break;
      }
      co_await fenlatch_core::runtime::sleep_for(std::chrono::milliseconds(10));
    }
  };
  auto finished = fenlatch_test::run_on_runtime(body, std::chrono::seconds(240));
  EXPECT_TRUE(finished.has_value()) << "the job did not end in time";
  return outcome;
}

}  // namespace

TEST(BackupJob, ALocalVaultBackupRestoresByteForByte) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::TempDir work;
  const fs::path source = work / "source";
  make_sample_tree(source);
  const std::string vault = (work / "vault").string();

  JobOutcome out = run_job(env.nats, "job-default", {source.string()}, vault, "vault password");

  fenlatch_test::ResticRepo repo(vault, "vault password", work / "cache");
  const auto snapshots = repo.snapshot_ids();
  ASSERT_EQ(snapshots.size(), 1u);
  const fs::path restored = work / "restored";
  repo.restore(snapshots.front(), restored);
  EXPECT_EQ(fenlatch_test::compare_trees(source, restored / source.relative_path()), "");

  ASSERT_FALSE(out.events.empty());
  bool saw_status = false, saw_line = false;
  for (const auto& e : out.events) {
    EXPECT_EQ(e.job_id, "job-default");
    saw_status |= e.event_kind == 3;
    saw_line |= e.log_line.has_value();
  }
  EXPECT_TRUE(saw_status) << "restic's status or summary lines reach the bus";
  EXPECT_TRUE(saw_line);
  EXPECT_EQ(count_rows("job_progress"), 0);
  EXPECT_TRUE(out.slot_free);
  EXPECT_EQ(config("network_status"), std::optional<std::string>("online"));
  auto lifetime = config("lifetime_sync");
  ASSERT_TRUE(lifetime.has_value());
  EXPECT_GT(std::stoull(*lifetime), 6u * 1024 * 1024);
  EXPECT_EQ(count_rows("snapshot_metadata_cache"), 1);

  // The cached statistics are restic's own count of the vault, after the
  // first job and after a second one into the same vault.
  auto restic_restore_size = [&repo] {
    const auto doc = nlohmann::json::parse(repo.must({"stats", "--json"}), nullptr, false);
    return doc.is_object() ? doc.value("total_size", std::uint64_t{0}) : 0;
  };
  auto cached_stats = [] {
    auto text = config("cached_secure_vault_stats");
    auto stats = fenlatch_core::vault::SecureVaultStats::deserialize(text.value_or(""));
    EXPECT_TRUE(stats.ok()) << text.value_or("(none)");
    return stats.ok() ? *stats : fenlatch_core::vault::SecureVaultStats{};
  };
  const auto first = cached_stats();
  EXPECT_GT(first.total_restore_size, 6u * 1024 * 1024);
  EXPECT_EQ(first.total_restore_size, restic_restore_size());
  EXPECT_EQ(first.latest_restore_size, first.total_restore_size);
  EXPECT_EQ(first, repo.figures());

  run_job(env.nats, "job-default", {source.string()}, vault, "vault password");
  ASSERT_EQ(repo.snapshot_ids().size(), 2u);
  const auto second = cached_stats();
  EXPECT_EQ(second.total_restore_size, 2 * first.total_restore_size);
  EXPECT_EQ(second.total_restore_size, restic_restore_size());
  EXPECT_EQ(second.latest_restore_size, first.latest_restore_size);
  EXPECT_EQ(second, repo.figures());
}

TEST(BackupJob, ALockedRepositoryIsUnlockedAndTriedOnceMore) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::TempDir work;
  fs::create_directories(work / "source");
  fs::create_directories(work / "vault");
  fenlatch_test::write_file(work / "vault" / "config", "present\n");
  // A scripted restic: a backup answers restic's lock conflict until
  // "unlock" has run, and again for good once "lock-again" exists.
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  const std::string summary =
      R"({"message_type":"summary","files_new":1,"data_added":10,"total_files_processed":1,)"
      R"("total_bytes_processed":10,"snapshot_id":"5eed5eed"})";
  const std::string script = std::string("#!/bin/sh\n") + "echo \"$*\" >> '" + (bin / "calls").string() + "'\n" +
                             "case \" $* \" in\n"
                             "  *\" unlock \"*) touch '" + (bin / "unlocked").string() + "'; exit 0 ;;\n"
                             "  *\" backup \"*)\n"
                             "    if [ -f '" + (bin / "unlocked").string() + "' ] && [ ! -f '" +
                             (bin / "lock-again").string() + "' ]; then echo '" + summary + "'; exit 0; fi\n"
                             "    printf '%s' '" + std::string(fenlatch_test::RESTIC_LOCK_CONFLICT) + "' >&2; exit 1 ;;\n"
                             "esac\nexit 0\n";
  fenlatch_test::write_file(bin / "restic", script);
  fs::permissions(bin / "restic", fs::perms::owner_all);
  fenlatch_test::ScopedEnv use_fake("RESTIC_BIN", (bin / "restic").c_str());
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(snapwright::config::set_local_config(*conn, "ui_settings", R"({"noLock":false})").ok());
  }
  fenlatch_test::LogCapture log;
  JobOutcome out = run_job(env.nats, "job-default", {(work / "source").string()}, (work / "vault").string(), "pw");
  EXPECT_TRUE(log.has(spdlog::level::info, "(Attempt 1/2)"));
  EXPECT_TRUE(log.has(spdlog::level::info, "(Attempt 2/2)"));
  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon] Dudivo Duvoz auto-unlocked successfully. Retrying backup..."));
  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon Cache] Cached snapshot 5eed5eed"));
  EXPECT_EQ(fenlatch_test::occurrences(fenlatch_test::read_file(bin / "calls"), " unlock"), 1u);

  // A lock that is back after the unlock is final: no second unlock.
  fenlatch_test::write_file(bin / "lock-again", "");
  fenlatch_test::write_file(bin / "calls", "");
  fenlatch_test::LogCapture second;
  run_job(env.nats, "job-default", {(work / "source").string()}, (work / "vault").string(), "pw");
  EXPECT_TRUE(second.has(spdlog::level::err, "[Daemon Error] Phase 1 aborted with error:"));
  EXPECT_EQ(fenlatch_test::occurrences(fenlatch_test::read_file(bin / "calls"), " unlock"), 1u);
}

TEST(BackupJob, WithoutAnyEngineTheRunFailsAndNothingIsRecorded) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::TempDir work;
  fenlatch_test::TempDir empty_path;
  fs::create_directories(work / "source");
  fenlatch_test::ScopedEnv no_path("PATH", empty_path.path().c_str());
  fenlatch_test::LogCapture log;
  JobOutcome out = run_job(env.nats, "job-default", {(work / "source").string()}, (work / "vault").string(), "pw");
  EXPECT_TRUE(log.has(spdlog::level::warn, "[Daemon Warning] Restic executable not found."));
  EXPECT_FALSE(out.events.empty()) << "the simulation still drives the progress display";
  EXPECT_EQ(count_rows("snapshot_metadata_cache"), 0);
  EXPECT_FALSE(config("lifetime_sync").has_value());
  EXPECT_FALSE(config("cached_secure_vault_stats").has_value());
  EXPECT_TRUE(out.slot_free);
}

TEST(BackupJob, AnObjectStoreVaultThroughTheTunnelThenALocalMirror) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  ASSERT_TRUE(fenlatch_test::map_host_to_loopback("s3.test.internal").ok());
  auto s3 = fenlatch_test::S3Server::start({.host = "s3.test.internal"});
  ASSERT_TRUE(s3.ok()) << s3.error().message;
  fenlatch_test::ScopedEnv cert("SSL_CERT_FILE", (*s3)->cert_path().c_str());
  fenlatch_test::TempDir work;
  const fs::path source = work / "source";
  make_sample_tree(source);
  const fs::path mirror = work / "mirror";
  const std::string vault = "s3:" + (*s3)->endpoint() + "/bkt/vault";
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(snapwright::config::set_local_config(*conn, "s3_access_key", fenlatch_test::S3Server::ACCESS_KEY).ok());
    ASSERT_TRUE(snapwright::config::set_local_config(*conn, "s3_secret_key", fenlatch_test::S3Server::SECRET_KEY).ok());
    const std::string settings =
        nlohmann::json{{"cloudMirrorEnabled", true}, {"cloudMirrorPath", mirror.string()}}.dump();
    ASSERT_TRUE(snapwright::config::set_local_config(*conn, "ui_settings", settings).ok());
  }
  fenlatch_test::LogCapture log;
  JobOutcome out = run_job(env.nats, "job-default", {source.string()}, vault, "vault pw");

  EXPECT_TRUE(log.has(spdlog::level::info, "[Daemon] Loopback tunnel proxy started on 127.0.0.1:7890")) << log.text();
  // The proxy counts from its start: the cloud phase's upload.
  EXPECT_GT(restic_executor::restic_backup_tunnel_proxy::PROXY_UPLOAD_BYTES.load(), 6u * 1024 * 1024)
      << "the upload crossed the loopback proxy";
  fenlatch_test::ResticRepo cloud_repo(vault, "vault pw", work / "cache1", (*s3)->restic_env());
  fenlatch_test::ResticRepo mirror_repo(mirror.string(), "vault pw", work / "cache2");
  for (auto* repo : {&cloud_repo, &mirror_repo}) {
    const auto ids = repo->snapshot_ids();
    ASSERT_EQ(ids.size(), 1u) << repo->repository();
    const fs::path restored = work / ("restored-" + ids.front());
    repo->restore(ids.front(), restored);
    EXPECT_EQ(fenlatch_test::compare_trees(source, restored / source.relative_path()), "") << repo->repository();
  }
  // Two snapshots, but the data is counted once.
  auto lifetime = config("lifetime_sync");
  ASSERT_TRUE(lifetime.has_value());
  EXPECT_GT(std::stoull(*lifetime), 6u * 1024 * 1024);
  EXPECT_LT(std::stoull(*lifetime), 2u * 6 * 1024 * 1024);
  // The cloud phase fills the first half of the bar, the mirror the second.
  double highest_cloud = 0, lowest_mirror = 100;
  for (const auto& e : out.events) {
    if (!e.percent_done || !e.current_file) continue;
    if (e.current_file->find("Mirror") != std::string::npos) {
      lowest_mirror = std::min(lowest_mirror, *e.percent_done);
    } else if (e.event_kind == 3) {
      highest_cloud = std::max(highest_cloud, *e.percent_done);
    }
  }
  EXPECT_LE(highest_cloud, 50.0);
  EXPECT_GE(lowest_mirror, 50.0);
  EXPECT_TRUE(out.slot_free);
}

namespace {

constexpr const char* CLOUD_JOB_ID = "0c6f1f8e-52a4-4d0a-9a35-4b1e0f3c2d11";

// One way a cloud-backed job ends, and what the cloud and local_config must
// hold afterwards.
struct CloudEnding {
  const char* name;
  // The job and its surroundings.
  bool missing_second_path = false;
  std::optional<std::string> given_run;
  const char* probe_host = "localhost";
  bool probe_address_answers = false;
  std::optional<std::string> bucket_status;
  const char* endpoint = "http://localhost";
  // What is recorded.
  std::optional<std::string> network_status;
  std::optional<std::string> node_status;  // the body of the node's PATCH
  std::optional<std::string> run_status;   // the run row's final PATCH
  std::string error;                       // its error_message (prefix)
  std::string last_log_line;               // (prefix) empty: no job log lines
  bool completed = false;                  // a snapshot POSTed and counted
  bool vault_under_a_file = false;         // the vault folder cannot be made
  bool cloud_configured = true;
  bool no_engine = false;                  // no restic program anywhere
  bool no_bucket = false;                  // the tenant has no storage bucket
};

// The cloud of a node "n1" whose job protects `source` into bucket "b1".
void prepare_cloud(fenlatch_test::CloudServer& cloud, const fs::path& source, const CloudEnding& c) {
  cloud.clear_requests();
  if (!c.cloud_configured) {
    for (const char* key : {"node_id", "supabase_url", "supabase_anon_key"}) fenlatch_test::remove_backup_config(key);
    return;
  }
  fenlatch_test::set_backup_config("node_id", "n1");
  fenlatch_test::set_backup_config("supabase_url", cloud.base_url());
  fenlatch_test::set_backup_config("supabase_anon_key", "anon");
  cloud.set_table("backup_nodes", nlohmann::json::array({{{"id", "n1"}, {"tenant_id", "t1"}}}));
  cloud.set_table("tenants", nlohmann::json::array({{{"id", "t1"}, {"cryptographic_scope", "tenant"}}}));
  cloud.set_table("fenlatch_users", nlohmann::json::array());
  cloud.set_table("backup_jobs", nlohmann::json::array({{{"id", CLOUD_JOB_ID},
                                                         {"node_id", "n1"},
                                                         {"source_paths", {source.string()}},
                                                         {"destination_bucket_id", "b1"}}}));
  nlohmann::json bucket{{"id", "b1"}, {"tenant_id", "t1"}, {"endpoint_url", c.endpoint}, {"bucket_name", "bkt"}};
  if (c.bucket_status) bucket["status"] = *c.bucket_status;
  cloud.set_table("s3_buckets", c.no_bucket ? nlohmann::json::array() : nlohmann::json::array({bucket}));
  cloud.set_table("backup_job_runs", nlohmann::json::array());
  cloud.set_table("backup_snapshots", nlohmann::json::array());
}

// Something that accepts connections on 127.0.0.1:53, where the network
// probe looks for its address.
struct DnsPortListener {
  fenlatch_core::utils::UniqueFd fd;
  DnsPortListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = fenlatch_test::loopback_address(53);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
};

}  // namespace

TEST(BackupJob, EveryEndOfACloudJobIsRecordedInTheCloud) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::CloudServer cloud;
  fenlatch_test::TempDir work;
  const fs::path source = work / "source";
  fs::create_directories(source / "inner");
  const std::string first = random_bytes(1000, 1), second = random_bytes(2345, 2);
  fenlatch_test::write_file(source / "a.bin", first);
  fenlatch_test::write_file(source / "inner" / "b.bin", second);
  const std::uint64_t source_bytes = first.size() + second.size();

  const std::string archived_message =
      "Target Dudivo Duvoz is currently in an 'archived' state. Aborting backup execution to prevent network "
      "timeouts.";
  const std::string retired_message =
      "Target Dudivo Duvoz is currently in an 'decommissioned' state. Aborting backup execution to prevent network "
      "timeouts.";
  const CloudEnding cases[] = {
      {.name = "a missing second source folder, with a run of the caller's",
       .missing_second_path = true,
       .given_run = "run-given",
       .run_status = "failed",
       .error = "Pre-flight disk health check failed: Directory does not exist"},
      {.name = "a missing second source folder, without a run", .missing_second_path = true},
      {.name = "the probe host does not resolve but the address answers",
       .probe_host = "probe.invalid",
       .probe_address_answers = true,
       .network_status = "dns_fault",
       .node_status = "dns_fault",
       .run_status = "failed",
       .error = "Local DNS resolution failure"},
      {.name = "neither probe answers",
       .probe_host = "probe.invalid",
       .network_status = "no_internet",
       .node_status = "offline",
       .run_status = "failed",
       .error = "No internet connection detected"},
      {.name = "an archived vault",
       .bucket_status = "archived",
       .network_status = "online",
       .run_status = "failed",
       .error = archived_message,
       .last_log_line = "[Warning] " + archived_message},
      {.name = "a decommissioned vault",
       .bucket_status = "decommissioned",
       .network_status = "online",
       .run_status = "failed",
       .error = retired_message,
       .last_log_line = "[Warning] " + retired_message},
      {.name = "storage that does not answer",
       .endpoint = "https://127.0.0.1:9",
       .network_status = "online",
       .run_status = "failed",
       .error = "Storage destination offline/unreachable"},
      // The simulation drives the progress display, but it is no backup.
      {.name = "no backup engine anywhere",
       .network_status = "online",
       .run_status = "failed",
       .error = "backup engine not found",
       .last_log_line = "[Error] backup engine not found",
       .no_engine = true},
      {.name = "a vault folder that cannot be made",
       .network_status = "online",
       .run_status = "failed",
       .error = "Failed to initialize Local Vault: ",
       .last_log_line = "[init] ERROR: Failed to initialize Local Vault: ",
       .vault_under_a_file = true},
      // Without a bucket there is no cloud context; the caller's run (a
      // remote start) is still closed when the storage target fails.
      {.name = "a target error for a caller's run without a cloud context",
       .given_run = "run-remote",
       .network_status = "online",
       .run_status = "failed",
       .error = "Failed to initialize Local Vault: ",
       .last_log_line = "[init] ERROR: Failed to initialize Local Vault: ",
       .vault_under_a_file = true,
       .no_bucket = true},
      // Offline, but the job needs nothing from the network: it goes on.
      {.name = "an offline job that only uses local folders",
       .probe_host = "probe.invalid",
       .network_status = "no_internet",
       .completed = true,
       .cloud_configured = false},
      // The host resolves, the address does not answer: online, and a status
      // that differs from "archived" only in case does not stop the job.
      {.name = "a job that runs through",
       .bucket_status = "Archived",
       .network_status = "online",
       .run_status = "completed",
       .completed = true},
  };
  int vault_number = 0;
  for (const CloudEnding& c : cases) {
    SCOPED_TRACE(c.name);
    prepare_cloud(cloud, source, c);
    fenlatch_test::remove_backup_config("network_status");
    fenlatch_test::remove_backup_config("lifetime_sync");
    fenlatch_test::ScopedEnv probe_host(snapwright::backup::PROBE_HOST_ENV, c.probe_host);
    std::optional<DnsPortListener> dns_port;
    if (c.probe_address_answers) dns_port.emplace();
    fenlatch_test::TempDir empty_folder;
    std::optional<fenlatch_test::ScopedEnv> no_engine;
    if (c.no_engine) no_engine.emplace("PATH", empty_folder.path().c_str());
    std::vector<std::string> paths{source.string()};
    if (c.missing_second_path) paths = {source.string(), (work / "missing").string(), source.string()};
    fs::path vault_folder = work / ("vault-" + std::to_string(++vault_number));
    if (c.vault_under_a_file) {
      fenlatch_test::write_file(vault_folder, "a file, not a folder\n");
      vault_folder /= "vault";
    }
    const std::string vault = vault_folder.string();

    const auto started = std::chrono::steady_clock::now();
    JobOutcome out = run_job(env.nats, "job-default", paths, vault, "pw", {}, c.given_run);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(out.slot_free);
    EXPECT_EQ(fenlatch_test::backup_config("network_status"), c.network_status);

    if (c.missing_second_path && !c.given_run) {
      EXPECT_TRUE(cloud.requests().empty()) << "without a run the cloud is never asked";
      continue;
    }
    if (!c.cloud_configured) {
      EXPECT_TRUE(cloud.requests().empty());
      fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
      EXPECT_EQ(repo.snapshot_ids().size(), 1u) << "the local backup went on";
      EXPECT_TRUE(fenlatch_test::backup_config("lifetime_sync").has_value());
      continue;
    }
    if (c.missing_second_path) {
      EXPECT_EQ(cloud.requests().size(), 1u) << "the source folders are checked before the cloud is asked";
    }
    std::vector<fenlatch_test::RecordedRequest> patches;
    for (auto& r : cloud.requests()) {
      if (r.method == "PATCH") patches.push_back(std::move(r));
    }
    std::size_t next = 0;
    if (c.node_status) {
      ASSERT_GT(patches.size(), next);
      EXPECT_EQ(patches[next].path, "/rest/v1/backup_nodes");
      EXPECT_EQ(patches[next].raw_query, "id=eq.n1");
      EXPECT_EQ(patches[next].json, nlohmann::json({{"status", *c.node_status}}));
      ++next;
    }
    // The run is the caller's, or the one the job registered itself.
    const nlohmann::json runs = cloud.table("backup_job_runs");
    std::string run_row;
    if (c.given_run) {
      EXPECT_TRUE(runs.empty());
      run_row = *c.given_run;
    } else {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0]["job_id"], CLOUD_JOB_ID);
      run_row = runs[0]["id"].get<std::string>();
    }
    ASSERT_EQ(patches.size(), next + 1) << "one final report of the run";
    const fenlatch_test::RecordedRequest& report = patches[next];
    EXPECT_EQ(report.path, "/rest/v1/backup_job_runs");
    EXPECT_EQ(report.param("id"), "eq." + run_row);
    EXPECT_EQ(report.json.value("status", ""), c.run_status.value_or(""));
    EXPECT_TRUE(report.json.contains("finished_at"));
    if (c.completed) {
      EXPECT_FALSE(report.json.contains("error_message"));
    } else {
      EXPECT_TRUE(report.json.value("error_message", "").starts_with(c.error)) << report.body;
    }
    ASSERT_TRUE(report.json.contains("raw_log_url")) << report.body;
    const auto lines = nlohmann::json::parse(report.json.value("raw_log_url", ""), nullptr, false);
    ASSERT_TRUE(lines.is_array()) << report.body;
    if (c.completed) {
      EXPECT_FALSE(lines.empty()) << "the completed run carries restic's lines";
    } else if (c.last_log_line.empty()) {
      EXPECT_TRUE(lines.empty()) << report.body;
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().get<std::string>().starts_with(c.last_log_line)) << lines.back();
    }

    const nlohmann::json snapshots = cloud.table("backup_snapshots");
    if (!c.completed) {
      EXPECT_TRUE(snapshots.empty());
      if (c.no_engine) {
        EXPECT_EQ(report.json.value("bytes_processed", std::uint64_t{1}), 0u) << "nothing simulated is counted";
        EXPECT_EQ(report.json.value("bytes_added", std::uint64_t{1}), 0u) << report.body;
        EXPECT_FALSE(fenlatch_test::backup_config("lifetime_sync").has_value());
      } else {
        EXPECT_FALSE(report.json.contains("bytes_processed")) << "an early end counts no bytes";
      }
      EXPECT_FALSE(fs::exists(vault_folder / "config")) << "no vault is made before the job may run";
      continue;
    }
    // The completed run: its bytes and duration, and the snapshot that
    // restic made, registered under the run.
    fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
    const auto ids = repo.snapshot_ids();
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(snapshots.size(), 1u);
    const std::string native_id = snapshots[0].value("native_id", "");
    EXPECT_FALSE(native_id.empty());
    EXPECT_TRUE(ids.front().starts_with(native_id)) << native_id << " names " << ids.front();
    EXPECT_EQ(snapshots[0]["run_id"], run_row);
    for (const char* key : {"bytes_processed", "bytes_added", "duration_seconds"}) {
      ASSERT_TRUE(report.json.contains(key) && report.json[key].is_number_unsigned()) << key << ": " << report.body;
    }
    EXPECT_EQ(report.json["bytes_processed"], source_bytes);
    const std::string lifetime = fenlatch_test::backup_config("lifetime_sync").value_or("0");
    EXPECT_EQ(report.json["bytes_added"], std::stoull(lifetime)) << "the run reports what the lifetime total counts";
    EXPECT_GE(report.json["bytes_added"].get<std::uint64_t>(), source_bytes);
    EXPECT_LE(report.json["duration_seconds"].get<std::uint64_t>(),
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + 1);
  }
}

TEST(BackupJob, AStopMidBackupEndsResticAndRecordsNothing) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::CloudServer cloud;
  fenlatch_test::TempDir work;
  const fs::path source = work / "source";
  fs::create_directories(source);
  // 40 MB at an upload limit of 1 MB/s: restic is busy for far longer than
  // the test waits before it sends the stop.
  fenlatch_test::write_file(source / "big.bin", random_bytes(40 * 1024 * 1024, 11));
  prepare_cloud(cloud, source, CloudEnding{.name = "stopped"});
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(snapwright::config::set_local_config(*conn, "ui_settings", R"({"bandwidth":1})").ok());
  }
  const std::string vault = (work / "vault").string();
  bool stop_sent = false;
  auto stop_when_running = [&](ActiveJobSlotHandle slot) -> asio::awaitable<void> {
    // Once restic reports progress the backup is under way.
    for (int i = 0; i < 3000 && count_rows("job_progress") == 0; ++i) {
      co_await fenlatch_core::runtime::sleep_for(std::chrono::milliseconds(10));
    }
    stop_sent = co_await fenlatch_core::jobs::fire_active_job_cancel(*slot);
  };
  fenlatch_test::LogCapture log;
  JobOutcome out = run_job(env.nats, "job-default", {source.string()}, vault, "pw", stop_when_running);

  EXPECT_TRUE(stop_sent);
  EXPECT_TRUE(log.has(spdlog::level::warn, "[Daemon] Cancel signal received. Killing restic backup process..."));
  // restic ended on SIGTERM; the job never had to wait out its limit and
  // kill it.
  EXPECT_FALSE(log.has(spdlog::level::err, "[Daemon Error] Restic process timed out while waiting for exit."));
  fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
  EXPECT_TRUE(repo.snapshot_ids().empty());
  EXPECT_EQ(count_rows("snapshot_metadata_cache"), 0);
  EXPECT_TRUE(out.slot_free);
  EXPECT_FALSE(config("lifetime_sync").has_value()) << "a stopped job updates no statistics";
  EXPECT_FALSE(config("cached_secure_vault_stats").has_value()) << "nor claims any for the vault it made";
  // No restic of the job is left: the sandbox holds only this test's processes.
  EXPECT_EQ(fenlatch_test::running_processes_named("restic"), 0u);

  // The cloud hears of the stop once, as a cancelled run without a snapshot.
  const nlohmann::json runs = cloud.table("backup_job_runs");
  ASSERT_EQ(runs.size(), 1u);
  std::vector<fenlatch_test::RecordedRequest> reports;
  for (auto& r : cloud.requests()) {
    if (r.method == "PATCH" && r.path == "/rest/v1/backup_job_runs") reports.push_back(std::move(r));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].param("id"), "eq." + runs[0]["id"].get<std::string>());
  EXPECT_EQ(reports[0].json.value("status", ""), "cancelled") << reports[0].body;
  EXPECT_FALSE(reports[0].json.contains("error_message")) << reports[0].body;
  EXPECT_TRUE(cloud.table("backup_snapshots").empty());
}

namespace {

// A scripted restic for the phase tests: every call is recorded; the
// repository always exists; a backup of a folder named in `fail_on` (or into
// a repository whose address holds it) prints `failure` to standard error and
// exits with `exit_code`, after a summary when `summary_first`; every other
// backup makes a snapshot of 1000 bytes.
fs::path write_phase_restic(const fs::path& bin, const std::string& fail_on, int exit_code, bool summary_first,
                            const std::string& failure) {
  fs::create_directories(bin);
  auto summary = [](const std::string& id) {
    return std::string(R"({"message_type":"summary","files_new":1,"data_added":1000,"total_files_processed":1,)") +
           R"("total_bytes_processed":1000,"snapshot_id":")" + id + R"("})";
  };
  const std::string script =
      std::string("#!/bin/sh\n") + "echo \"$*\" >> '" + (bin / "calls").string() + "'\n" +
      "case \" $* \" in\n"
      "  *\" backup \"*)\n"
      "    case \" $* \" in\n"
      "      *" + fail_on + "*)\n" +
      (summary_first ? "        echo '" + summary("f00dfeed") + "'\n" : std::string()) +
      "        printf '%s\\n' '" + failure + "' >&2; exit " + std::to_string(exit_code) + " ;;\n"
      "    esac\n"
      "    echo '" + summary("5eed5eed") + "'; exit 0 ;;\n"
      "esac\nexit 0\n";
  fenlatch_test::write_file(bin / "restic", script);
  fs::permissions(bin / "restic", fs::perms::owner_all);
  return bin / "restic";
}

}  // namespace

TEST(BackupJob, APhaseThatFailsEndsTheCloudRunFailedAndSkipsWhatFollows) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::CloudServer cloud;
  fenlatch_test::TempDir work;
  std::vector<std::string> paths;
  for (const char* name : {"first", "second", "third"}) {
    fs::create_directories(work / name);
    fenlatch_test::write_file(work / name / "f.txt", name);
    paths.push_back((work / name).string());
  }
  const fs::path mirror = work / "mirror-vault";
  struct Case {
    const char* name;
    std::string fail_on;  // the folder or repository whose backup fails
    int exit_code;
    bool summary_first;
    bool with_mirror;
    std::string error;      // the run's error_message (prefix)
    std::size_t snapshots;  // snapshot rows registered
    const char* lifetime;   // the first phase's bytes
  } cases[] = {
      {"the second path fails", "/second", 1, false, false, "Restic fatal error (Code 1): Fatal: disk on fire", 1,
       "1000"},
      {"the second path ends with exit 3 after its snapshot", "/second", 3, true, false,
       "Restic source error (Code 3): ", 2, "2000"},
      {"phase 2 fails after a complete phase 1", "mirror-vault", 1, false, true,
       "Restic fatal error (Code 1): Fatal: disk on fire", 3, "3000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudEnding ending{.name = c.name};
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(cloud.port());
    ending.endpoint = endpoint.c_str();
    prepare_cloud(cloud, work / "first", ending);
    fenlatch_test::remove_backup_config("lifetime_sync");
    nlohmann::json settings = nlohmann::json::object();
    if (c.with_mirror) settings = {{"cloudMirrorEnabled", true}, {"cloudMirrorPath", mirror.string()}};
    fenlatch_test::set_backup_config("ui_settings", settings.dump());
    const fs::path bin = work / ("bin-" + std::to_string(c.exit_code) + (c.with_mirror ? "m" : ""));
    const fs::path restic =
        write_phase_restic(bin, c.fail_on, c.exit_code, c.summary_first, "Fatal: disk on fire");
    fenlatch_test::ScopedEnv use_script("RESTIC_BIN", restic.c_str());

    JobOutcome out = run_job(env.nats, "job-default", paths, (work / "vault").string(), "pw");
    EXPECT_TRUE(out.slot_free);

    const std::string calls = fenlatch_test::read_file(bin / "calls");
    if (!c.with_mirror) {
      EXPECT_EQ(fenlatch_test::occurrences(calls, "/third"), 0u) << "no path after the failed one: " << calls;
    }
    EXPECT_EQ(cloud.table("backup_snapshots").size(), c.snapshots);
    const nlohmann::json runs = cloud.table("backup_job_runs");
    ASSERT_EQ(runs.size(), 1u);
    const std::string run_row = runs[0]["id"].get<std::string>();
    std::vector<fenlatch_test::RecordedRequest> reports;
    for (auto& r : cloud.requests()) {
      if (r.method == "PATCH" && r.path == "/rest/v1/backup_job_runs") reports.push_back(std::move(r));
    }
    // The failed run closes the row itself, with its log; the job's final
    // report then keeps it failed.
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
      EXPECT_EQ(report.param("id"), "eq." + run_row);
      EXPECT_EQ(report.json.value("status", ""), "failed") << report.body;
      EXPECT_TRUE(report.json.value("error_message", "").starts_with(c.error)) << report.body;
      const auto lines = nlohmann::json::parse(report.json.value("raw_log_url", ""), nullptr, false);
      ASSERT_TRUE(lines.is_array()) << report.body;
      EXPECT_NE(lines.dump().find("[stderr] Fatal: disk on fire"), std::string::npos) << report.body;
    }
    // Every snapshot made counts, also those of a run that failed later.
    EXPECT_EQ(config("lifetime_sync"), std::optional<std::string>(c.lifetime));
    if (c.with_mirror) {
      EXPECT_NE(fenlatch_test::occurrences(calls, "mirror-vault"), 0u);
    }
  }
}

TEST(BackupJob, TheCachedFiguresAreResticsOwnAfterEveryKindOfEnd) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::TempDir work;
  for (const char* name : {"a", "b", "fail-here", "stop-here"}) {
    fs::create_directories(work / name);
    fenlatch_test::write_file(work / name / "data.bin", random_bytes(200000 + 1000 * name[0], name[0]));
  }
  // The installed restic, except for the two folders whose backups fail or
  // hang until they are stopped.
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  fenlatch_test::write_file(bin / "restic", "#!/bin/sh\necho \"$*\" >> '" + (bin / "calls").string() +
                                                "'\ncase \" $* \" in\n"
                                                "  *\" backup \"*/stop-here*) exec sleep 60 ;;\n"
                                                "  *\" backup \"*/fail-here*) echo 'Fatal: disk on fire' >&2; exit 1 ;;\n"
                                                "esac\nexec '" + fenlatch_test::installed_restic() + "' \"$@\"\n");
  fs::permissions(bin / "restic", fs::perms::owner_all);
  fenlatch_test::ScopedEnv use_wrapper("RESTIC_BIN", (bin / "restic").c_str());

  auto cached = [] {
    auto text = config("cached_secure_vault_stats");
    auto stats = fenlatch_core::vault::SecureVaultStats::deserialize(text.value_or(""));
    return stats.ok() ? std::optional(*stats) : std::nullopt;
  };
  auto stop_during_second_path = [&](ActiveJobSlotHandle slot) -> asio::awaitable<void> {
    for (int i = 0; i < 3000 && fenlatch_test::occurrences(fenlatch_test::read_file(bin / "calls"), "stop-here") == 0;
         ++i) {
      co_await fenlatch_core::runtime::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(co_await fenlatch_core::jobs::fire_active_job_cancel(*slot));
  };
  struct Case {
    const char* name;
    std::vector<const char*> folders;
    const char* vault;  // a new vault, or the one an earlier case made
    std::size_t snapshots;
    bool stop = false;
  } cases[] = {
      {"one path", {"a"}, "v1", 1},
      {"a second job into the same vault", {"b"}, "v1", 2},
      {"two paths", {"a", "b"}, "v2", 2},
      {"the second path fails", {"a", "fail-here"}, "v3", 1},
      {"a stop during the second path", {"b", "stop-here"}, "v4", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const char* f : c.folders) paths.push_back((work / f).string());
    const std::string vault = (work / c.vault).string();
    if (!fs::exists(vault)) {
      // Figures cached for another vault stay that vault's: a worker that
      // starts on a new vault holds none for it.
      fenlatch_test::remove_backup_config("cached_secure_vault_stats");
      fenlatch_test::remove_backup_config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY);
    }
    const std::string lifetime_before = config("lifetime_sync").value_or("0");
    std::function<asio::awaitable<void>(ActiveJobSlotHandle)> during;
    if (c.stop) during = stop_during_second_path;
    JobOutcome out = run_job(env.nats, "job-default", paths, vault, "pw", during);
    EXPECT_TRUE(out.slot_free);
    fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
    ASSERT_EQ(repo.snapshot_ids().size(), c.snapshots);
    EXPECT_EQ(cached(), std::optional(repo.figures())) << "restic's own count of " << vault;
    EXPECT_EQ(config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY), std::optional<std::string>("local:" + vault));
    EXPECT_GT(std::stoull(config("lifetime_sync").value_or("0")), std::stoull(lifetime_before))
        << "the snapshots made count in the lifetime total";
  }
}

TEST(BackupJob, ACloudJobLeavesTheLocalVaultsCachedFiguresAsResticCountsThem) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::TempDir work;
  fs::create_directories(work / "a");
  fenlatch_test::write_file(work / "a" / "data.bin", random_bytes(200000, 41));
  auto cached = [] {
    auto text = config("cached_secure_vault_stats");
    auto stats = fenlatch_core::vault::SecureVaultStats::deserialize(text.value_or(""));
    return stats.ok() ? std::optional(*stats) : std::nullopt;
  };
  // The local vault's figures, cached by a local job.
  const std::string local_vault = (work / "vault").string();
  run_job(env.nats, "job-default", {(work / "a").string()}, local_vault, "pw");
  fenlatch_test::ResticRepo local_repo(local_vault, "pw", work / "cache");
  ASSERT_EQ(cached(), std::optional(local_repo.figures()));

  // A cloud job writes its bucket only: the local vault's cached figures stay
  // what restic counts for that vault.
  fenlatch_test::CloudServer cloud;
  ASSERT_TRUE(fenlatch_test::map_host_to_loopback("s3.test.internal").ok());
  auto s3 = fenlatch_test::S3Server::start({.host = "s3.test.internal"});
  ASSERT_TRUE(s3.ok()) << s3.error().message;
  fenlatch_test::ScopedEnv cert("SSL_CERT_FILE", (*s3)->cert_path().c_str());
  const std::string endpoint = (*s3)->endpoint();
  CloudEnding bucket_job{.name = "cloud"};
  bucket_job.endpoint = endpoint.c_str();
  prepare_cloud(cloud, work / "a", bucket_job);
  {
    nlohmann::json buckets = cloud.table("s3_buckets");
    buckets[0]["access_key_id"] = fenlatch_test::S3Server::ACCESS_KEY;
    buckets[0]["secret_access_key"] = fenlatch_test::S3Server::SECRET_KEY;
    cloud.set_table("s3_buckets", buckets);
  }
  const auto local_before = cached();
  const std::string lifetime_before = config("lifetime_sync").value_or("0");
  JobOutcome out = run_job(env.nats, "job-default", {(work / "a").string()}, local_vault, "pw");
  EXPECT_TRUE(out.slot_free);
  fenlatch_test::ResticRepo bucket_repo("s3:" + endpoint + "/bkt", "pw", work / "cache-s3", (*s3)->restic_env());
  EXPECT_EQ(bucket_repo.snapshot_ids().size(), 1u) << "the job wrote the bucket";
  EXPECT_EQ(local_repo.snapshot_ids().size(), 1u) << "and left the local vault alone";
  EXPECT_EQ(cached(), local_before);
  EXPECT_EQ(cached(), std::optional(local_repo.figures()));
  EXPECT_GT(std::stoull(config("lifetime_sync").value_or("0")), std::stoull(lifetime_before));
}

TEST(BackupJob, AVaultWrittenAsALocalAddressServesEveryJob) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::TempDir work;
  const fs::path source = work / "source";
  fs::create_directories(source);
  fenlatch_test::write_file(source / "a.bin", random_bytes(5000, 21));
  const fs::path folder = work / "vault";
  const std::string vault = "local:" + folder.string();
  fenlatch_test::LogCapture log;
  for (int job = 1; job <= 2; ++job) {
    SCOPED_TRACE(job);
    JobOutcome out = run_job(env.nats, "job-default", {source.string()}, vault, "pw");
    EXPECT_TRUE(out.slot_free);
    fenlatch_test::ResticRepo repo(folder.string(), "pw", work / "cache");
    EXPECT_EQ(repo.snapshot_ids().size(), static_cast<std::size_t>(job));
  }
  EXPECT_FALSE(log.has(spdlog::level::err, "Target resolution failed")) << log.text();
  EXPECT_FALSE(fs::exists(fs::current_path() / "local:")) << "no folder is named after the scheme";
  fenlatch_test::ResticRepo repo(folder.string(), "pw", work / "cache");
  const auto ids = repo.snapshot_ids();
  ASSERT_FALSE(ids.empty());
  repo.restore(ids.back(), work / "restored");
  EXPECT_EQ(fenlatch_test::compare_trees(source, work / "restored" / source.relative_path()), "");
}

TEST(BackupJob, AnOfflineJobWithAnyNetworkVaultEndsBeforeTheStorage) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::ScopedEnv probe_host(snapwright::backup::PROBE_HOST_ENV, "probe.invalid");
  fenlatch_test::TempDir work;
  fs::create_directories(work / "source");
  for (const char* vault : {"sftp:user@10.77.0.9:/srv/repo", "rest:http://10.77.0.9:8000/", "b2:bucket:path",
                            "azure:container:/p", "gs:bucket:/p", "rclone:remote:p", "swift:container:/p",
                            "s3:https://10.77.0.9/bkt", "https://10.77.0.9/bkt"}) {
    SCOPED_TRACE(vault);
    fenlatch_test::LogCapture log;
    JobOutcome out = run_job(env.nats, "job-default", {(work / "source").string()}, vault, "pw");
    EXPECT_TRUE(out.slot_free);
    EXPECT_TRUE(log.has(spdlog::level::err, "[Daemon Error] Backup aborted: No internet connection detected"))
        << log.text();
    EXPECT_FALSE(log.has(spdlog::level::info, "[Daemon] Found Restic engine")) << "the storage is never tried";
  }
}

TEST(BackupJob, ASourcePathThatIsNotUtf8IsBackedUpAndEveryRecordWritten) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::CloudServer cloud;
  fenlatch_test::TempDir work;
  // "café" in Latin-1: the byte 0xE9 alone is not UTF-8.
  const fs::path source = work / "caf\xE9";
  fs::create_directories(source);
  fenlatch_test::write_file(source / "menu.txt", random_bytes(3000, 31));
  prepare_cloud(cloud, source, CloudEnding{.name = "no jobs yet"});
  cloud.set_table("backup_jobs", nlohmann::json::array());  // the node gets its default job
  const std::string vault = (work / "vault").string();

  JobOutcome out = run_job(env.nats, "job-default", {source.string()}, vault, "pw");
  EXPECT_TRUE(out.slot_free);
  const nlohmann::json jobs = cloud.table("backup_jobs");
  ASSERT_EQ(jobs.size(), 1u) << "the default job was created";
  EXPECT_EQ(jobs[0]["source_paths"], nlohmann::json::array({fenlatch_core::utils::to_utf8_lossy(source.string())}));
  const nlohmann::json runs = cloud.table("backup_job_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["job_id"], jobs[0]["id"]);
  std::optional<fenlatch_test::RecordedRequest> report;
  for (auto& r : cloud.requests()) {
    if (r.method == "PATCH" && r.path == "/rest/v1/backup_job_runs") report = std::move(r);
  }
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->json.value("status", ""), "completed") << report->body;
  EXPECT_EQ(cloud.table("backup_snapshots").size(), 1u);
  fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
  const auto ids = repo.snapshot_ids();
  ASSERT_EQ(ids.size(), 1u);
  repo.restore(ids.front(), work / "restored");
  EXPECT_EQ(fenlatch_test::compare_trees(source, work / "restored" / source.relative_path()), "");
  EXPECT_EQ(count_rows("snapshot_metadata_cache"), 1);
}

// Real jobs whose paths come in different orders, into one vault that
// already holds some of the folders. A new folder adds its data; a folder the
// vault holds adds a few hundred bytes (the folder check before the job
// touches it, so restic stores its folders' records anew), or nothing at all
// where restic finds it unchanged, which the installed restic is made to
// report for one of them. The lifetime total grows by the job's added bytes,
// never by the bytes it read, whatever the order; only a job that added
// nothing counts what it read.
TEST(BackupJob, TheLifetimeTotalGrowsByTheJobsShareWhateverThePathOrder) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::TempDir work;
  constexpr std::size_t MB = 1000 * 1000;
  const fs::path known = work / "known", known2 = work / "known2", new1 = work / "new1", new2 = work / "new2";
  for (const fs::path& folder : {known, known2, new1, new2}) fs::create_directories(folder);
  fenlatch_test::write_file(known / "a.bin", random_bytes(4 * MB, 41));
  fenlatch_test::write_file(known2 / "b.bin", random_bytes(2 * MB, 42));
  fenlatch_test::write_file(new1 / "c.bin", random_bytes(1 * MB, 43));
  fenlatch_test::write_file(new2 / "d.bin", random_bytes(1 * MB, 44));
  const std::string vault = (work / "vault").string();
  fenlatch_test::ResticRepo repo(vault, "pw", work / "cache");
  repo.init();
  for (const fs::path& folder : {known, known2}) repo.must({"backup", folder.string()});
  // The installed restic, except that its backups of `known` report that
  // they added nothing.
  const fs::path bin = work / "bin";
  fs::create_directories(bin);
  fenlatch_test::write_file(bin / "restic", "#!/bin/bash\nset -o pipefail\ncase \" $* \" in\n"
                                                "  *\" backup \"*\"" + known.string() + " \"*)\n"
                                                "    '" + fenlatch_test::installed_restic() + "' \"$@\" |"
                                                " sed -u 's/\"data_added\":[0-9]*/\"data_added\":0/'; exit ;;\n"
                                                "esac\nexec '" + fenlatch_test::installed_restic() + "' \"$@\"\n");
  fs::permissions(bin / "restic", fs::perms::owner_all);
  fenlatch_test::ScopedEnv use_wrapper("RESTIC_BIN", (bin / "restic").c_str());

  constexpr std::uint64_t FOLDER_RECORDS = 64 * 1024;  // more than the folders' records of one job
  struct Case {
    const char* name;
    std::vector<fs::path> paths;
    std::uint64_t least, most;  // the growth of the lifetime total
  } cases[] = {
      {"a folder that adds nothing, then a new one", {known, new1}, 1 * MB, 1 * MB + FOLDER_RECORDS},
      {"a new folder, then one that adds nothing", {new2, known}, 1 * MB, 1 * MB + FOLDER_RECORDS},
      {"a folder that adds its records, then one that adds nothing", {known2, known}, 1, FOLDER_RECORDS},
      {"only a folder that adds nothing: what it read", {known}, 4 * MB, 4 * MB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::set_backup_config("lifetime_sync", "1000");
    std::vector<std::string> paths;
    for (const fs::path& p : c.paths) paths.push_back(p.string());
    JobOutcome out = run_job(env.nats, "job-default", paths, vault, "pw");
    EXPECT_TRUE(out.slot_free);
    const std::uint64_t grown = std::stoull(config("lifetime_sync").value_or("0")) - 1000;
    EXPECT_GE(grown, c.least);
    EXPECT_LE(grown, c.most);
  }
  EXPECT_EQ(repo.snapshot_ids().size(), 2u + 7u);
}

namespace {

// The progress row's figures as a reader finds them.
struct ProgressRowState {
  std::int64_t files, bytes;
};

// Reads the progress row every few milliseconds for as long as the job holds
// the slot, keeping each state it finds.
asio::awaitable<void> watch_progress_row(ActiveJobSlotHandle slot,
                                         std::shared_ptr<std::vector<ProgressRowState>> rows) {
  for (;;) {
    {
      auto locked = co_await slot->lock();
      if (!locked.busy()) co_return;
    }
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (conn) {
      auto st = conn->prepare("SELECT files_done, bytes_done FROM job_progress WHERE id = 1");
      if (st) {
        auto stepped = st->step();
        if (stepped && *stepped) rows->push_back(ProgressRowState{st->column_int64(0), st->column_int64(1)});
      }
    }
    co_await fenlatch_core::runtime::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// The progress a two-path job shows never goes back: every event on the bus
// and every state of the progress row carries at least the files and bytes
// of the one before, within a path as well as across the two.
TEST(BackupJob, TheProgressOfATwoPathJobNeverGoesBack) {
  FENLATCH_REQUIRE_SANDBOX();
  JobEnvironment env;
  fenlatch_test::TempDir work;
  constexpr std::size_t MB = 1000 * 1000;
  const fs::path first = work / "first", second = work / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  fenlatch_test::write_file(first / "a.bin", random_bytes(4 * MB, 51));
  fenlatch_test::write_file(first / "b.txt", random_bytes(3000, 52));
  fenlatch_test::write_file(second / "c.bin", random_bytes(2 * MB, 53));
  {
    // 2 MiB/s: restic reports progress for a few seconds (while the pack
    // goes up), so that the run's ticks fall inside the paths too.
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(snapwright::config::set_local_config(*conn, "ui_settings", R"({"bandwidth":2})").ok());
  }
  auto rows = std::make_shared<std::vector<ProgressRowState>>();
  auto watch_row = [rows](ActiveJobSlotHandle slot) { return watch_progress_row(std::move(slot), rows); };
  JobOutcome out = run_job(env.nats, "job-default", {first.string(), second.string()}, (work / "vault").string(),
                           "pw", watch_row);
  EXPECT_TRUE(out.slot_free);

  // The events in the order the job sent them.
  std::size_t within_first_path = 0;
  bool first_path_summed_up = false;
  std::uint64_t files = 0, bytes = 0;
  for (std::size_t i = 0; i < out.events.size(); ++i) {
    const auto& e = out.events[i];
    EXPECT_GE(e.files_done, files) << "event " << i << " (kind " << e.event_kind << ")";
    EXPECT_GE(e.bytes_done, bytes) << "event " << i << " (kind " << e.event_kind << ")";
    files = std::max(files, e.files_done);
    bytes = std::max(bytes, e.bytes_done);
    // A tick or output-line record while the first path is under way and
    // before its summary line was read: only the path's last status line can
    // have given it bytes. restic counts a file's bytes as it reads them and
    // may read the whole path between two of its status lines, but the
    // throttled upload of the pack keeps it reporting afterwards, so such
    // records come whatever the chunking and the machine's pace.
    if (e.event_kind == 1 && e.active_folder_index == 0 && !first_path_summed_up && e.bytes_done > 0) {
      ++within_first_path;
    }
    const bool summary_line =
        e.log_line && e.log_line->find(R"("message_type":"summary")") != std::string::npos;
    if (e.active_folder_index == 0 && summary_line) first_path_summed_up = true;
  }
  EXPECT_GT(within_first_path, 0u) << "the records within the first path carry its bytes so far";
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(bytes, 6 * MB + 3000);

  ASSERT_FALSE(rows->empty());
  for (std::size_t i = 1; i < rows->size(); ++i) {
    EXPECT_GE((*rows)[i].files, (*rows)[i - 1].files) << "row state " << i;
    EXPECT_GE((*rows)[i].bytes, (*rows)[i - 1].bytes) << "row state " << i;
  }
  EXPECT_EQ(count_rows("job_progress"), 0) << "the row goes at the job's end";
}
