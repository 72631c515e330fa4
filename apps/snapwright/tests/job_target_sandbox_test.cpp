// A job's storage target resolved end to end, the way a backup job does it:
// host identity and settings from the Backup database, the backup request
// and the cloud vault context from the cloud test server, then the target on
// TLS object storage prepared by the real restic, which a backup then uses.
#include "config/backup_request.hpp"
#include "config/storage_target.hpp"
#include "config/vault_context.hpp"

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_core/restic/uri.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/credentials.hpp"
#include "fenlatch_test/s3_server.hpp"
#include "fenlatch_test/sandbox_hosts.hpp"
#include "fenlatch_test/support.hpp"

namespace config = snapwright::config;
namespace db = fenlatch_core::db;
namespace http = fenlatch_core::http;
namespace process = fenlatch_core::process;
using fenlatch_core::Result;
using nlohmann::json;

namespace {

constexpr const char* STORAGE_HOST = "s3.test.internal";
constexpr const char* KEY_TEXT = "job-key-text";
constexpr const char* JOB_UUID = "0c6f1f8e-52a4-4d0a-9a35-4b1e0f3c2d11";

Result<process::Captured> run(process::SpawnOptions cmd) { return process::run_capture(cmd, std::chrono::seconds(120)); }

}  // namespace

TEST(JobTarget, ResolvedEndToEndAndUsableByABackup) {
  FENLATCH_REQUIRE_SANDBOX();
  ASSERT_TRUE(fenlatch_test::map_host_to_loopback(STORAGE_HOST).ok());
  auto s3 = fenlatch_test::S3Server::start({.host = STORAGE_HOST});
  ASSERT_TRUE(s3.ok()) << s3.error().message;
  fenlatch_test::ScopedEnv cert("SSL_CERT_FILE", (*s3)->cert_path().c_str());
  fenlatch_test::ScopedEnv key(fenlatch_core::crypto::ENV_S3_ENCRYPTION_KEY, KEY_TEXT);
  fenlatch_test::TempDir tmp;
  const auto source = tmp / "Documents";
  std::filesystem::create_directories(source);
  fenlatch_test::write_file(source / "report.txt", "quarterly numbers\n");

  fenlatch_test::CloudServer cloud;
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"node_id", "n1"},
             {"supabase_url", cloud.base_url()},
             {"supabase_anon_key", "anon"},
             {"ui_settings", json{{"concurrency", 4}, {"excludePatterns", {"*.tmp"}}}.dump()}}) {
      ASSERT_TRUE(config::set_local_config(*conn, k, v).ok());
    }
  }
  cloud.set_table("backup_nodes", json::array({{{"id", "n1"}, {"tenant_id", "t1"}}}));
  cloud.set_table("tenants", json::array({{{"id", "t1"}, {"cryptographic_scope", "tenant"}}}));
  cloud.set_table("fenlatch_users", json::array({{{"id", "u1"}, {"tenant_id", "t1"}, {"created_at", "2024"}}}));
  cloud.set_table("backup_jobs", json::array({{{"id", JOB_UUID}, {"node_id", "n1"}, {"source_paths", {source.string()}}}}));
  cloud.set_table("backup_job_runs", json::array());
  cloud.set_table("restic_flags", json::array({{{"default_concurrency", 2}}}));
  cloud.set_table("fenlatch_agent_tunables", json::array({{{"loopback_tunnel_port", 7999}}}));
  // The server function hands out the bucket with its keys decrypted; the
  // repository password arrives in the stored form.
  cloud.set_rpc("get_storage_credentials", 200,
                (*s3)->storage_credentials(fenlatch_test::stored_credential("vault-secret", KEY_TEXT)));

  const std::vector<std::string> paths = {source.string()};
  const std::filesystem::path restic = fenlatch_core::utils::find_restic_executable();
  std::vector<std::string> job_log;
  int engine_runs = 0;
  config::EngineRunner engine = [&engine_runs](process::SpawnOptions cmd) -> asio::awaitable<Result<process::ExitStatus>> {
    ++engine_runs;
    cmd.stdout_mode = process::Stdio::Null;
    cmd.stderr_mode = process::Stdio::Null;
    auto work = [cmd] { return run(cmd); };
    auto ran = co_await fenlatch_core::runtime::run_blocking(work);
    if (!ran) co_return ran.error();
    co_return ran->status;
  };

  auto job = [&]() -> asio::awaitable<std::tuple<config::BackupRequest, std::optional<config::CloudVaultContext>,
                                                 Result<config::BackupTarget>>> {
    auto client = *http::HttpClient::create();
    auto identity_work = [] { return config::resolve_host_identity(); };
    const config::HostIdentity identity = co_await fenlatch_core::runtime::run_blocking(identity_work);
    auto request_call = config::prepare_backup_request("", paths, "job-pw", client, identity);
    config::BackupRequest request = co_await std::move(request_call);
    auto context_call = config::resolve_daemon_context(client, identity, "", "job-default", paths, std::nullopt);
    std::optional<config::CloudVaultContext> context = co_await std::move(context_call);
    config::TargetInputs in{restic, "", request.repository_password, request.cloud_mirror_path,
                            request.cloud_mirror_enabled, context};
    config::JobLogAppender log = [&job_log](std::string line) { job_log.push_back(std::move(line)); };
    auto target_call = config::resolve_backup_target(std::move(in), engine, std::move(log));
    Result<config::BackupTarget> target = co_await std::move(target_call);
    co_return std::make_tuple(std::move(request), std::move(context), std::move(target));
  };
  // Named, not bound: the lambdas below capture the target, and clang 14
  // cannot capture a structured binding.
  auto resolved = fenlatch_test::run_async(job());
  auto& request = std::get<0>(resolved);
  auto& context = std::get<1>(resolved);
  auto& target = std::get<2>(resolved);

  EXPECT_EQ(request.concurrency, 2u);
  EXPECT_EQ(request.tunnel_port, 7999);
  EXPECT_EQ(request.exclude_patterns, std::vector<std::string>{"*.tmp"});
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->job_id, JOB_UUID) << "matched on the protected path";
  EXPECT_EQ(context->bucket_id, "b1");
  const auto runs = cloud.table("backup_job_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(context->run_id, runs[0]["id"]);
  EXPECT_EQ(runs[0]["job_id"], JOB_UUID);

  ASSERT_TRUE(target.ok()) << target.error().message;
  EXPECT_EQ(target->repository, (*s3)->endpoint() + "/bkt/t1/restic");
  EXPECT_EQ(target->repository_password, "vault-secret");
  EXPECT_TRUE(target->is_remote);
  EXPECT_EQ(engine_runs, 2) << "probe, then init";

  // The target is what a backup needs: restic backs the folder up into it
  // and lists the snapshot with the same password and keys.
  auto backup_with = [&](std::vector<std::string> args) {
    process::SpawnOptions cmd;
    cmd.argv = {restic.string(), "-r", fenlatch_core::restic::uri::FormattedResticUri::parse(target->repository)};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env_overrides = {{"RESTIC_PASSWORD", target->repository_password},
                         {"AWS_ACCESS_KEY_ID", target->access_key_id},
                         {"AWS_SECRET_ACCESS_KEY", target->secret_access_key}};
    return run(cmd);
  };
  auto backup = backup_with({"backup", source.string()});
  ASSERT_TRUE(backup.ok());
  ASSERT_TRUE(backup->status.success()) << backup->err;
  auto listed = backup_with({"snapshots", "--json"});
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(listed->status.success()) << listed->err;
  const auto snapshots = json::parse(listed->out);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["paths"], json::array({source.string()}));
  auto restored = backup_with({"restore", "latest", "--target", (tmp / "restore").string()});
  ASSERT_TRUE(restored.ok());
  ASSERT_TRUE(restored->status.success()) << restored->err;
  EXPECT_EQ(fenlatch_test::read_file(tmp / "restore" / source.relative_path() / "report.txt"), "quarterly numbers\n");
}
