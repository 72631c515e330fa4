// A job's effective options from the settings in the real Backup database,
// the folders' snapshot flags and the cloud policy and tunables served by
// the cloud test server.
#include "config/backup_request.hpp"

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/support.hpp"

namespace config = snapwright::config;
namespace db = fenlatch_core::db;
namespace http = fenlatch_core::http;
using config::BackupRequest;
using nlohmann::json;
using fenlatch_test::run_async;

namespace {

constexpr const char* POLICY_SELECT =
    "default_concurrency,concurrency_allow_override,default_bandwidth_limit_mbps,bandwidth_limit_mbps_allow_override,"
    "bandwidth_limit_silent_clamping,default_s3_connections,s3_connections_allow_override,default_s3_pack_size_mb,"
    "s3_pack_size_mb_allow_override,default_compression_level,compression_level_allow_override,"
    "default_exclude_caches,exclude_caches_allow_override,default_use_fs_snapshot,use_fs_snapshot_allow_override,"
    "default_ignore_inode,ignore_inode_allow_override,default_cleanup_cache,cleanup_cache_allow_override,"
    "default_exclude_larger_than_mb,exclude_larger_than_mb_allow_override,default_no_lock,no_lock_allow_override,"
    "default_exclude_patterns,default_exclude_patterns_macos";
constexpr const char* TUNABLES_SELECT =
    "default_stuck_request_timeout_sec,stuck_request_timeout_sec_allow_override,loopback_tunnel_enabled,"
    "loopback_tunnel_port,loopback_tunnel_bandwidth_limit_kbps,client_enforce_keyring_storage,"
    "client_local_key_rotation_days";

struct Request : ::testing::Test {
  fenlatch_test::CloudServer cloud;
  http::SharedHttpClient client = *http::HttpClient::create();
  config::HostIdentity identity{"n1", cloud.base_url() + "/", "anon", "", ""};
  std::optional<db::Connection> conn;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    auto c = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(c.ok()) << c.error().message;
    conn.emplace(std::move(*c));
    cloud.set_table("restic_flags", json::array());
    cloud.set_table("fenlatch_agent_tunables", json::array());
  }

  void settings(const json& object) { ASSERT_TRUE(db::set_config_val(*conn, "ui_settings", object.dump()).ok()); }
  void location(const std::string& path, std::int64_t created, const char* status, std::int64_t vss) {
    auto st = conn->prepare("INSERT INTO backup_locations (path, created_at, status, vss_enabled) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, path).ok());
    ASSERT_TRUE(st->bind_int64(2, created).ok());
    ASSERT_TRUE(st->bind_text(3, status).ok());
    ASSERT_TRUE(st->bind_int64(4, vss).ok());
    ASSERT_TRUE(st->run().ok());
  }
  static std::optional<std::string> stored(const char* key) { return fenlatch_test::backup_config(key); }
  BackupRequest prepare(std::vector<std::string> paths = {"/src"}, std::string token = "tok",
                        std::string password = "job-pw") {
    return run_async(config::prepare_backup_request(std::move(token), std::move(paths), std::move(password), client,
                                                    identity));
  }
};

}  // namespace

TEST_F(Request, WithoutABackendTheSettingsDecide) {
  settings({{"stuckRequestTimeout", 600}, {"concurrency", 4}, {"excludePatterns", {" *.tmp "}}, {"vaultPassword", "vault-pw"},
            {"bandwidthLimitMbps", 20}, {"cloudMirrorEnabled", true}, {"cloudMirrorPath", "/m"}});
  location("C:/Data", 1, "active", 1);
  identity.supabase_url.clear();
  const BackupRequest r = prepare({"c:\\data"});
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(r.tunnel_enabled);
  EXPECT_EQ(r.tunnel_port, 7890);
  EXPECT_EQ(r.tunnel_bandwidth_limit_kbps, 0u);
  EXPECT_EQ(r.stuck_request_timeout, 600u);
  EXPECT_TRUE(r.use_fs_snapshot);
  EXPECT_EQ(r.concurrency, 4u);
  EXPECT_EQ(r.exclude_patterns, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(r.repository_password, "vault-pw");
  EXPECT_EQ(r.bandwidth_limit_mbps, 20.0);
  EXPECT_TRUE(r.cloud_mirror_enabled);
  EXPECT_EQ(r.cloud_mirror_path, "/m");
  EXPECT_TRUE(r.no_lock && r.exclude_caches);
  EXPECT_EQ(r.compression_level, "auto");

  // No anon key: no request either; the job's password without a vault one.
  identity.supabase_url = cloud.base_url();
  identity.supabase_anon_key.clear();
  settings(json::object());
  EXPECT_EQ(prepare({"/x"}).repository_password, "job-pw");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Request, MergeTable) {
  struct Case {
    const char* name;
    json settings;
    json policy;    // the first row of restic_flags (null: no row)
    json tunables;  // the first row of fenlatch_agent_tunables
    std::function<void(const BackupRequest&)> check;
  };
  const std::vector<Case> cases = {
      {"concurrency default replaces the app's 4", {{"concurrency", 4}}, {{"default_concurrency", 2}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.concurrency, 2u); }},
      {"concurrency 8 is the user's", {{"concurrency", 8}}, {{"default_concurrency", 2}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.concurrency, 8u); }},
      {"concurrency forced", {{"concurrency", 8}}, {{"default_concurrency", 2}, {"concurrency_allow_override", false}},
       nullptr, [](const BackupRequest& r) { EXPECT_EQ(r.concurrency, 2u); }},
      {"bandwidth forced to none", {{"bandwidthLimitMbps", 20}}, {{"bandwidth_limit_mbps_allow_override", false}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.bandwidth_limit_mbps, std::nullopt); }},
      {"clamped down", {{"bandwidthLimitMbps", 20}}, {{"default_bandwidth_limit_mbps", 10}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.bandwidth_limit_mbps, 10.0); }},
      {"below the clamp", {{"bandwidthLimitMbps", 5}}, {{"default_bandwidth_limit_mbps", 10}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.bandwidth_limit_mbps, 5.0); }},
      {"clamp fills none", json::object(), {{"default_bandwidth_limit_mbps", 10}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.bandwidth_limit_mbps, 10.0); }},
      {"clamp replaces 0", {{"bandwidthLimitMbps", 0}}, {{"default_bandwidth_limit_mbps", 10.5}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.bandwidth_limit_mbps, 10.5); }},
      {"clamp default 0 leaves it", {{"bandwidthLimitMbps", 20}}, {{"default_bandwidth_limit_mbps", 0}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.bandwidth_limit_mbps, 20.0); }},
      {"no clamping keeps the user's", {{"bandwidthLimitMbps", 30}},
       {{"default_bandwidth_limit_mbps", 10}, {"bandwidth_limit_silent_clamping", false}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.bandwidth_limit_mbps, 30.0); }},
      {"no clamping fills none", json::object(),
       {{"default_bandwidth_limit_mbps", 10}, {"bandwidth_limit_silent_clamping", false}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.bandwidth_limit_mbps, 10.0); }},
      {"app defaults follow the policy", json::object(),
       {{"default_s3_connections", 9}, {"default_s3_pack_size_mb", 64}, {"default_compression_level", ""},
        {"default_exclude_caches", false}},
       nullptr,
       [](const BackupRequest& r) {
         EXPECT_EQ(r.s3_connections, 9u);
         EXPECT_EQ(r.s3_pack_size, 64u);
         EXPECT_EQ(r.compression_level, "");
         EXPECT_FALSE(r.exclude_caches);
       }},
      {"user's own values stay", {{"s3Connections", 3}, {"s3PackSize", 8}, {"compressionLevel", "max"}, {"excludeCaches", false}},
       {{"default_s3_connections", 9}, {"default_s3_pack_size_mb", 64}, {"default_compression_level", "off"},
        {"default_exclude_caches", true}},
       nullptr,
       [](const BackupRequest& r) {
         EXPECT_EQ(r.s3_connections, 3u);
         EXPECT_EQ(r.s3_pack_size, 8u);
         EXPECT_EQ(r.compression_level, "max");
         EXPECT_FALSE(r.exclude_caches);
       }},
      {"forced over the user's", {{"s3Connections", 3}, {"compressionLevel", "max"}},
       {{"default_s3_connections", 9}, {"s3_connections_allow_override", false}, {"default_compression_level", "off"},
        {"compression_level_allow_override", false}},
       nullptr,
       [](const BackupRequest& r) {
         EXPECT_EQ(r.s3_connections, 9u);
         EXPECT_EQ(r.compression_level, "off");
       }},
      {"policy turns flags on", {{"ignoreInode", false}, {"noLock", true}},
       {{"default_ignore_inode", true}, {"default_cleanup_cache", true}, {"default_no_lock", false},
        {"no_lock_allow_override", false}},
       nullptr,
       [](const BackupRequest& r) {
         EXPECT_TRUE(r.ignore_inode);
         EXPECT_TRUE(r.cleanup_cache);
         EXPECT_FALSE(r.no_lock);
       }},
      {"flags forced off", {{"ignoreInode", true}, {"cleanupCache", true}},
       {{"ignore_inode_allow_override", false}, {"cleanup_cache_allow_override", false}}, nullptr,
       [](const BackupRequest& r) {
         EXPECT_FALSE(r.ignore_inode);
         EXPECT_FALSE(r.cleanup_cache);
       }},
      {"exclude larger than", {{"excludeLargerThan", 0}}, {{"default_exclude_larger_than_mb", 500}}, nullptr,
       [](const BackupRequest& r) { EXPECT_EQ(r.exclude_larger_than, 500u); }},
      {"wrong types are skipped", {{"concurrency", 4}},
       {{"default_concurrency", "2"}, {"concurrency_allow_override", "no"}, {"default_s3_connections", -1},
        {"default_exclude_patterns", {"a", "", 5, "  b"}}, {"default_exclude_patterns_macos", {".DS_Store"}}},
       nullptr,
       [](const BackupRequest& r) {
         EXPECT_EQ(r.concurrency, 4u);
         EXPECT_EQ(r.s3_connections, 5u);
         EXPECT_EQ(r.policy_exclude_patterns, (std::vector<std::string>{"a", "", "  b", ".DS_Store"}));
       }},
      {"stuck default", {{"stuckRequestTimeout", 300}}, nullptr, {{"default_stuck_request_timeout_sec", 120}},
       [](const BackupRequest& r) { EXPECT_EQ(r.stuck_request_timeout, 120u); }},
      {"stuck user's", {{"stuckRequestTimeout", 600}}, nullptr, {{"default_stuck_request_timeout_sec", 120}},
       [](const BackupRequest& r) { EXPECT_EQ(r.stuck_request_timeout, 600u); }},
      {"stuck forced", {{"stuckRequestTimeout", 600}}, nullptr,
       {{"default_stuck_request_timeout_sec", 120}, {"stuck_request_timeout_sec_allow_override", false}},
       [](const BackupRequest& r) { EXPECT_EQ(r.stuck_request_timeout, 120u); }},
      {"tunnel tunables", json::object(), nullptr,
       {{"loopback_tunnel_enabled", false}, {"loopback_tunnel_port", 65535}, {"loopback_tunnel_bandwidth_limit_kbps", 800}},
       [](const BackupRequest& r) {
         EXPECT_FALSE(r.tunnel_enabled);
         EXPECT_EQ(r.tunnel_port, 65535);
         EXPECT_EQ(r.tunnel_bandwidth_limit_kbps, 800u);
       }},
      {"port out of range keeps the default", json::object(), nullptr, {{"loopback_tunnel_port", 70000}},
       [](const BackupRequest& r) { EXPECT_EQ(r.tunnel_port, 7890); }},
      {"port negative keeps the default", json::object(), nullptr, {{"loopback_tunnel_port", -1}},
       [](const BackupRequest& r) { EXPECT_EQ(r.tunnel_port, 7890); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.settings);
    cloud.set_table("restic_flags", c.policy.is_null() ? json::array() : json::array({c.policy}));
    cloud.set_table("fenlatch_agent_tunables", c.tunables.is_null() ? json::array() : json::array({c.tunables}));
    c.check(prepare());
  }
}

TEST_F(Request, RequestsHeadersAndFailures) {
  settings({{"concurrency", 8}});
  cloud.set_table("restic_flags", json::array({{{"default_concurrency", 2}, {"concurrency_allow_override", false}}}));
  cloud.set_table("fenlatch_agent_tunables", json::array({{{"loopback_tunnel_port", 9000}}}));

  struct Case {
    const char* name;
    std::string token;
    std::string authorization;
  };
  for (const Case& c : {Case{"token", "tok", "Bearer tok"}, Case{"empty token", "", "Bearer anon"},
                        Case{"blank token", " \t\xC2\xA0", "Bearer anon"}}) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    const BackupRequest r = prepare({"/src"}, c.token);
    EXPECT_EQ(r.concurrency, 2u);
    EXPECT_EQ(r.tunnel_port, 9000);
    const auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/rest/v1/restic_flags");
    EXPECT_EQ(reqs[0].param("select"), POLICY_SELECT);
    EXPECT_EQ(reqs[1].path, "/rest/v1/fenlatch_agent_tunables");
    EXPECT_EQ(reqs[1].param("select"), TUNABLES_SELECT);
    for (const auto& req : reqs) {
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.header("apikey"), "anon");
      EXPECT_EQ(req.header("Authorization"), c.authorization);
    }
  }

  // A failing policy table leaves its fallbacks; the tunables are still read.
  struct Failure {
    const char* name;
    int status;
    std::string body;
  };
  for (const Failure& f : {Failure{"500", 500, R"({"message":"x"})"}, Failure{"empty array", 200, "[]"},
                           Failure{"not JSON", 200, "<html>"}, Failure{"first row not an object", 200, "[1]"},
                           Failure{"error object", 200, R"({"default_concurrency":2})"}}) {
    SCOPED_TRACE(f.name);
    cloud.clear_requests();
    cloud.clear_faults();
    cloud.add_fault({"GET", "/rest/v1/restic_flags", f.status, f.body});
    const BackupRequest r = prepare();
    EXPECT_EQ(r.concurrency, 8u);
    EXPECT_EQ(r.tunnel_port, 9000);
    EXPECT_EQ(cloud.requests().size(), 2u);
  }
  cloud.clear_faults();
  cloud.stop();
  const BackupRequest offline = prepare();
  EXPECT_EQ(offline.concurrency, 8u);
  EXPECT_EQ(offline.tunnel_port, 7890);
}

TEST_F(Request, KeyStoragePolicyIsCopiedToLocalConfig) {
  struct Case {
    const char* name;
    json tunables;
    std::optional<std::string> enforce;
    std::optional<std::string> rotation;
  };
  const std::vector<Case> cases = {
      {"both", {{"client_enforce_keyring_storage", true}, {"client_local_key_rotation_days", -5}}, "true", "-5"},
      {"false and large", {{"client_enforce_keyring_storage", false}, {"client_local_key_rotation_days", 9223372036854775807}},
       "false", "9223372036854775807"},
      {"wrong types write nothing", {{"client_enforce_keyring_storage", "true"}, {"client_local_key_rotation_days", 1.5}},
       std::nullopt, std::nullopt},
      {"past the signed range", {{"client_local_key_rotation_days", 9223372036854775808ull}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn->exec("DELETE FROM local_config WHERE key LIKE 'client_%'").ok());
    cloud.set_table("fenlatch_agent_tunables", json::array({c.tunables}));
    (void)prepare();
    EXPECT_EQ(stored("client_enforce_keyring_storage"), c.enforce);
    EXPECT_EQ(stored("client_local_key_rotation_days"), c.rotation);
  }
}

TEST_F(Request, SnapshotFlagOfTheJobsFolders) {
  location("c:/users/ann/docs", 1, "active", 1);
  location("/Volumes/Off", 2, "active", 0);
  location("/Volumes/Gone", 3, "archived", 1);
  location("/Volumes/Text", 4, "active", 1);
  ASSERT_TRUE(conn->exec("UPDATE backup_locations SET vss_enabled = 'yes' WHERE path = '/Volumes/Text'").ok());
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    json policy;
    bool want;
  };
  const std::vector<Case> cases = {
      {"backslashes and capitals", {"/x", "C:\\Users\\Ann\\Docs"}, json::object(), true},
      {"flag off", {"/Volumes/Off"}, json::object(), false},
      {"archived", {"/volumes/gone"}, json::object(), false},
      {"flag not an integer", {"/Volumes/Text"}, json::object(), false},
      {"override refused", {"C:\\Users\\Ann\\Docs"}, {{"use_fs_snapshot_allow_override", false}}, false},
      {"policy default on", {"/Volumes/Off"}, {{"default_use_fs_snapshot", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_table("restic_flags", json::array({c.policy}));
    EXPECT_EQ(prepare(c.paths).use_fs_snapshot, c.want);
  }
}

TEST_F(Request, ActiveLocationsOldestFirst) {
  location("/three", 3, "active", 0);
  location("/one", 1, "active", 0);
  location("/gone", 0, "archived", 0);
  location("/two", 2, "active", 0);
  auto paths = config::list_active_backup_locations();
  ASSERT_TRUE(paths.ok()) << paths.error().message;
  EXPECT_EQ(*paths, (std::vector<std::string>{"/one", "/two", "/three"}));

  // Deleting a location archives it (the schema's trigger); it is left out.
  ASSERT_TRUE(conn->exec("DELETE FROM backup_locations WHERE path = '/two'").ok());
  EXPECT_EQ(config::list_active_backup_locations().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"/one", "/three"}));

  // A path stored as bytes, not text, ends the listing with an error.
  ASSERT_TRUE(conn->exec("INSERT INTO backup_locations (path, created_at) VALUES (X'2F78', 9)").ok());
  EXPECT_FALSE(config::list_active_backup_locations().ok());
}
