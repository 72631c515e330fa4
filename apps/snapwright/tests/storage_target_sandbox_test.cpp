// Choosing and preparing a job's storage target: a local vault and an S3
// bucket (s3rver over TLS) prepared by the real restic, the endpoint
// pre-check, and the keys and addresses handed to restic.
#include "config/storage_target.hpp"

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/engine_discovery.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/credentials.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/s3_server.hpp"
#include "fenlatch_test/sandbox_hosts.hpp"
#include "fenlatch_test/support.hpp"

namespace config = snapwright::config;
namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
namespace process = fenlatch_core::process;
using config::BackupTarget;
using config::CloudVaultContext;
using fenlatch_core::Result;
using fenlatch_test::run_async;

namespace {

constexpr const char* STORAGE_HOST = "s3.test.internal";
constexpr const char* KEY_TEXT = "target-key-text";

// Runs each engine command for real (unless an exit is scripted) and keeps
// what it was asked to run.
struct Engine {
  std::vector<process::SpawnOptions> commands;
  std::optional<int> scripted_exit;
  bool cannot_start = false;

  config::EngineRunner runner() {
    return [this](process::SpawnOptions cmd) -> asio::awaitable<Result<process::ExitStatus>> {
      commands.push_back(cmd);
      if (cannot_start) co_return fenlatch_core::Error("No such file or directory (os error 2)", 2);
      if (scripted_exit) co_return process::ExitStatus{true, *scripted_exit, 0};
      cmd.stdout_mode = process::Stdio::Null;
      cmd.stderr_mode = process::Stdio::Null;
      auto work = [cmd] { return process::run_capture(cmd, std::chrono::seconds(120)); };
      auto ran = co_await fenlatch_core::runtime::run_blocking(work);
      if (!ran) co_return ran.error();
      co_return ran->status;
    };
  }
  // The subcommand of each run ("snapshots", "init").
  std::vector<std::string> subcommands() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.argv.size() > 3 ? c.argv[3] : "");
    return out;
  }
};

struct Target : ::testing::Test {
  fenlatch_test::TempDir tmp;
  Engine engine;
  std::vector<std::string> job_log;
  fenlatch_test::ScopedEnv key{fenlatch_core::crypto::ENV_S3_ENCRYPTION_KEY, KEY_TEXT};
  fenlatch_test::ScopedEnv cache{"RESTIC_CACHE_DIR", nullptr};

  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }

  Result<BackupTarget> resolve(config::TargetInputs in) {
    if (in.restic_path.empty()) in.restic_path = fenlatch_core::utils::find_restic_executable();
    config::JobLogAppender log = [this](std::string line) { job_log.push_back(std::move(line)); };
    return run_async(config::resolve_backup_target(std::move(in), engine.runner(), std::move(log)));
  }

  static void set_config(const std::string& k, const std::string& v) { fenlatch_test::set_backup_config(k, v); }

  static CloudVaultContext bucket(const std::string& endpoint) {
    CloudVaultContext ctx;
    ctx.tenant_id = "t1";
    ctx.bucket_id = "b1";
    ctx.job_id = "j1";
    ctx.run_id = "r1";
    ctx.node_id = "n1";
    ctx.endpoint_url = endpoint;
    ctx.bucket_name = "bkt";
    ctx.cryptographic_scope = "user";
    ctx.user_id = "u1";
    return ctx;
  }
};

}  // namespace

TEST_F(Target, LocalVaultIsCreatedAndInitialisedOnceByRestic) {
  fenlatch_test::LogCapture logs;
  const fs::path vault = tmp / "disk" / "vault";
  const config::TargetInputs in{{}, vault.string(), "local-pw", "", false, std::nullopt};
  auto first = resolve(in);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, (BackupTarget{vault.string(), "local-pw", "", "", "", false, false, true}));
  EXPECT_EQ(engine.subcommands(), std::vector<std::string>{"init"});
  EXPECT_EQ(engine.commands[0].argv[2], "local:" + vault.string());
  EXPECT_EQ(engine.commands[0].env_overrides, (std::map<std::string, std::string>{{"RESTIC_PASSWORD", "local-pw"}}));
  EXPECT_TRUE(fs::is_regular_file(vault / "config"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "[Daemon] Local Backup Add-on Vault not found at " + vault.string() +
                                                ". Initializing..."));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "[Daemon] Local Backup Add-on Vault successfully initialized at " + vault.string()));

  // Found on the next job: no restic run at all.
  auto second = resolve(in);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->initialised);
  EXPECT_EQ(engine.commands.size(), 1u);
  EXPECT_TRUE(job_log.empty());

  // The repository restic made opens with the job's password.
  process::SpawnOptions check;
  check.argv = {fenlatch_core::utils::find_restic_executable().string(), "-r", vault.string(), "snapshots", "--json"};
  check.env_overrides = {{"RESTIC_PASSWORD", "local-pw"}};
  auto listed = process::run_capture(check, std::chrono::seconds(60));
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->status.success()) << listed->err;
  EXPECT_EQ(fenlatch_core::utils::trim(listed->out), "[]");
}

TEST_F(Target, LocalInitFailures) {
  fenlatch_test::write_file(tmp / "file", "x");
  struct Case {
    const char* name;
    std::string vault;
    bool cannot_start;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"folder under a file", (tmp / "file" / "vault").string(), false, "Failed to initialize Local Vault: exit status: 1"},
      {"restic cannot start", (tmp / "v2").string(), true,
       "Failed to initialize Local Vault: No such file or directory (os error 2)"},
      {"no folder set", "  ", false, "Failed to initialize Local Vault: no vault folder is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job_log.clear();
    engine.cannot_start = c.cannot_start;
    auto r = resolve({{}, c.vault, "pw", "", false, std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(job_log, std::vector<std::string>{"[init] ERROR: " + c.error});
  }
  EXPECT_FALSE(fs::exists(fs::path("  ")));
}

TEST_F(Target, CloudBucketOnTlsStorageIsInitialisedThenFound) {
  ASSERT_TRUE(fenlatch_test::map_host_to_loopback(STORAGE_HOST).ok());
  auto s3 = fenlatch_test::S3Server::start({.host = STORAGE_HOST});
  ASSERT_TRUE(s3.ok()) << s3.error().message;
  fenlatch_test::ScopedEnv cert("SSL_CERT_FILE", (*s3)->cert_path().c_str());

  CloudVaultContext ctx = bucket((*s3)->endpoint() + "/");
  ctx.default_prefix = "/{tenant_id}/vault/";
  ctx.access_key_id = fenlatch_test::stored_credential(fenlatch_test::S3Server::ACCESS_KEY, KEY_TEXT);
  ctx.secret_access_key = fenlatch_test::S3Server::SECRET_KEY;
  ctx.repository_password = fenlatch_test::stored_credential("bucket-pw", KEY_TEXT);
  ctx.region = "us-east-1";
  const config::TargetInputs in{{}, "/ignored/local/path", "job-pw", "/Volumes/Mirror", true, ctx};

  fenlatch_test::LogCapture logs;
  auto first = resolve(in);
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string repository = (*s3)->endpoint() + "/bkt/u1/vault";
  EXPECT_EQ(*first, (BackupTarget{repository, "bucket-pw", "S3RVER", "S3RVER", "us-east-1", true, true, true}));
  EXPECT_EQ(engine.subcommands(), (std::vector<std::string>{"snapshots", "init"}));
  EXPECT_EQ(engine.commands[0].argv[2], "s3:" + repository);
  EXPECT_EQ(engine.commands[1].env_overrides, (std::map<std::string, std::string>{
                                                  {"AWS_ACCESS_KEY_ID", "S3RVER"},
                                                  {"AWS_DEFAULT_REGION", "us-east-1"},
                                                  {"AWS_SECRET_ACCESS_KEY", "S3RVER"},
                                                  {"RESTIC_PASSWORD", "bucket-pw"}}));
  EXPECT_EQ(job_log, std::vector<std::string>{"[pre-check] S3 snapshots probe returned non-zero exit; attempting init"});
  for (const std::string& line :
       {"[Daemon] BYOS S3 Cloud Vault target resolved: " + repository,
        std::string("[Daemon] Cloud mirroring is active. Local target: /Volumes/Mirror"),
        "[Daemon] Performing pre-check connection to S3 endpoint: " + std::string(STORAGE_HOST) + ":" +
            std::to_string((*s3)->port()) + "...",
        std::string("[Daemon] Pre-check to S3 endpoint succeeded. Storage is online."),
        "[Daemon] S3 BYOS Dudivo Duvoz successfully initialized at " + repository}) {
    EXPECT_TRUE(logs.text().find(line) != std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists("/ignored"));

  // The next job finds the repository: one probe, no init.
  engine.commands.clear();
  job_log.clear();
  auto second = resolve(in);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(*second, (BackupTarget{repository, "bucket-pw", "S3RVER", "S3RVER", "us-east-1", true, true, false}));
  EXPECT_EQ(engine.subcommands(), std::vector<std::string>{"snapshots"});
  EXPECT_TRUE(job_log.empty());
}

TEST_F(Target, UnreachableEndpointStopsBeforeRestic) {
  ASSERT_TRUE(fenlatch_test::map_host_to_loopback(STORAGE_HOST).ok());
  // A port nothing listens on: bound, then closed.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  for (const std::string& endpoint : {"https://" + std::string(STORAGE_HOST) + ":" + std::to_string(port),
                                     std::string("https://no-such-host.invalid:443")}) {
    SCOPED_TRACE(endpoint);
    auto r = resolve({{}, "", "pw", "", false, bucket(endpoint)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Storage destination offline/unreachable");
  }
  EXPECT_TRUE(engine.commands.empty());
  EXPECT_TRUE(job_log.empty());
}

TEST_F(Target, BucketEndpointTable) {
  struct Case {
    const char* endpoint;
    const char* host_part;  // nullptr: refused
  } cases[] = {
      {"https://s3.example.com/", "https://s3.example.com"},
      {"s3:https://s3.example.com:9000//", "https://s3.example.com:9000"},
      {"s3:s3:http://minio:9000", "http://minio:9000"},
      {"s3.example.com", nullptr},
      {"s3:s3.example.com", nullptr},
      {"sftp:user@host:/srv", nullptr},
      {"rclone:remote:bucket", nullptr},
      {"/srv/vault", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto host = config::bucket_endpoint_host_part(c.endpoint);
    if (c.host_part) {
      ASSERT_TRUE(host.ok()) << host.error().message;
      EXPECT_EQ(*host, c.host_part);
      continue;
    }
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error().message, std::string("Cloud storage endpoint is not an http(s) address: ") + c.endpoint);
    // The whole resolution ends there: nothing is started, nothing created.
    auto r = resolve({{}, (tmp / "local").string(), "pw", "", false, bucket(c.endpoint)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, host.error().message);
  }
  EXPECT_TRUE(engine.commands.empty());
  EXPECT_FALSE(fs::exists(tmp / "local"));
}

TEST_F(Target, AddressAndKeyChoices) {
  engine.scripted_exit = 0;
  struct Case {
    const char* name;
    std::function<void(config::TargetInputs&)> setup;
    std::function<void()> config;
    std::string repository;
    std::map<std::string, std::string> env;  // of the probe
    bool remote;
  };
  const std::string enc_secret = fenlatch_test::stored_credential("ui-secret", KEY_TEXT);
  const std::vector<Case> cases = {
      {"bucket on localhost is ignored",
       [](config::TargetInputs& in) {
         in.vault_path = "s3:https://own.example/b";
         in.context = bucket("http://localhost:9000");
       },
       [] {}, "s3:https://own.example/b", {{"RESTIC_PASSWORD", "pw"}}, true},
      {"tenant scope uses the tenant id",
       [](config::TargetInputs& in) {
         in.context = bucket("https://h.example");
         in.context->cryptographic_scope = "tenant";
         in.context->default_prefix = "{tenant_id}/{tenant_id}";
       },
       [] {}, "https://h.example/bkt/t1/t1", {{"RESTIC_PASSWORD", "pw"}}, true},
      {"user scope without a user uses the tenant id",
       [](config::TargetInputs& in) {
         in.context = bucket("https://h.example");
         in.context->user_id = "";
         in.context->default_prefix = "p/{tenant_id}";
       },
       [] {}, "https://h.example/bkt/p/t1", {{"RESTIC_PASSWORD", "pw"}}, true},
      {"prefix of slashes only",
       [](config::TargetInputs& in) {
         in.context = bucket("https://h.example");
         in.context->default_prefix = "///";
         in.context->repository_password = "";
       },
       [] {}, "https://h.example/bkt", {{"RESTIC_PASSWORD", "pw"}}, true},
      {"own storage keys from local_config, then the settings object (decrypted)",
       [](config::TargetInputs& in) { in.vault_path = "s3:https://own.example/b"; },
       [&enc_secret] {
         set_config("s3_access_key", "lc-access");
         set_config("ui_settings", nlohmann::json{{"s3SecretKey", enc_secret}, {"s3AccessKey", "ui-access"},
                                                  {"s3Region", "ui-region"}}.dump());
       },
       "s3:https://own.example/b",
       {{"RESTIC_PASSWORD", "pw"},
        {"AWS_ACCESS_KEY_ID", "lc-access"},
        {"AWS_SECRET_ACCESS_KEY", "ui-secret"},
        {"AWS_DEFAULT_REGION", "ui-region"}},
       true},
      {"local_config region replaces the bucket's",
       [](config::TargetInputs& in) {
         in.context = bucket("https://h.example");
         in.context->region = "bucket-region";
         in.context->access_key_id = "ak";
       },
       [] {
         set_config("s3_region", "lc-region");
         set_config("s3_secret_key", "lc-secret");
       },
       "https://h.example/bkt",
       {{"RESTIC_PASSWORD", "pw"},
        {"AWS_ACCESS_KEY_ID", "ak"},
        {"AWS_SECRET_ACCESS_KEY", "lc-secret"},
        {"AWS_DEFAULT_REGION", "lc-region"}},
       true},
      {"b2 is remote, never a local folder", [](config::TargetInputs& in) { in.vault_path = "b2:bucket:p"; }, [] {},
       "b2:bucket:p", {{"RESTIC_PASSWORD", "pw"}}, true},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.commands.clear();
    {
      auto conn = db::get_db_connection_for(db::DbKind::Backup);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->exec("DELETE FROM local_config").ok());
    }
    c.config();
    config::TargetInputs in{{}, "", "pw", "", false, std::nullopt};
    c.setup(in);
    // The pre-check must find the bucket's endpoint: every name is the loopback
    // port of a listener made for this case.
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    if (in.context && in.context->endpoint_url && in.context->endpoint_url->find("localhost") == std::string::npos) {
      ASSERT_TRUE(fenlatch_test::map_host_to_loopback("h.example").ok());
      *in.context->endpoint_url += ":" + std::to_string(listener.local_endpoint().port());
    }
    auto r = resolve(in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::string want_repo = c.repository;
    if (in.context && want_repo.starts_with("https://h.example")) {
      want_repo.insert(std::string("https://h.example").size(), ":" + std::to_string(listener.local_endpoint().port()));
    }
    EXPECT_EQ(r->repository, want_repo);
    EXPECT_EQ(r->is_remote, c.remote);
    ASSERT_EQ(engine.subcommands(), std::vector<std::string>{"snapshots"});
    EXPECT_EQ(engine.commands[0].env_overrides, c.env);
  }
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "no local folder was made for a network address";
  fs::current_path(cwd);
}

TEST_F(Target, ProbeOutcomesAndInitFailure) {
  // restic cannot be started for the probe: init follows without a log line.
  engine.cannot_start = true;
  auto r = resolve({{}, "s3:https://own.example/b", "pw", "", false, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to initialize S3 Dudivo Duvoz: No such file or directory (os error 2)");
  EXPECT_EQ(engine.subcommands(), (std::vector<std::string>{"snapshots", "init"}));
  EXPECT_EQ(job_log, std::vector<std::string>{"[init] ERROR: " + r.error().message});

  // A probe that fails and an init that fails: both lines.
  engine = Engine{};
  engine.scripted_exit = 1;
  job_log.clear();
  r = resolve({{}, "s3:https://own.example/b", "pw", "", false, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to initialize S3 Dudivo Duvoz: exit status: 1");
  EXPECT_EQ(job_log, (std::vector<std::string>{"[pre-check] S3 snapshots probe returned non-zero exit; attempting init",
                                               "[init] ERROR: Failed to initialize S3 Dudivo Duvoz: exit status: 1"}));

  // A local folder holding a "config" entry of any kind is an existing vault.
  engine = Engine{};
  fs::create_directories(tmp / "v");
  fs::create_directory(tmp / "v" / "config");
  r = resolve({{}, (tmp / "v").string(), "pw", "/m", false, std::nullopt});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->is_remote);
  EXPECT_FALSE(r->mirror_active);
  EXPECT_TRUE(engine.commands.empty());
}
