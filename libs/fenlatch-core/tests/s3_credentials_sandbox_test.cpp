// Cloud credential resolution for object-store repositories, against the
// cloud test server, with the cloud settings in the real Backup database.
#include "fenlatch_core/restic/s3_credentials.hpp"

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/credentials.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"

namespace s3 = fenlatch_core::restic::s3;
namespace db = fenlatch_core::db;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

TEST(CloudRepositoryAddress, EndpointBucketAndHostPart) {
  struct Case {
    const char* repository;
    std::optional<s3::CloudRepositoryAddress> expected;
    const char* host;
  };
  const std::vector<Case> cases = {
      {"https://store.example:9000/vault/host1", s3::CloudRepositoryAddress{"https://store.example:9000", "vault"},
       "store.example:9000"},
      {"  s3:https://store.example/vault  ", s3::CloudRepositoryAddress{"https://store.example", "vault"},
       "store.example"},
      {"s3:s3.example.com/vault/host1", s3::CloudRepositoryAddress{"s3.example.com", "vault"}, "s3.example.com"},
      {"http://h/b", s3::CloudRepositoryAddress{"http://h", "b"}, "h"},
      {"s3:https://store.example", std::nullopt, nullptr},
      {"s3:store.example", std::nullopt, nullptr},
      {"/Users/me/vault", std::nullopt, nullptr},
      {"b2:bucket/path", std::nullopt, nullptr},
      {"local:/srv/vault", std::nullopt, nullptr},
      {"   ", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository);
    const auto got = s3::parse_cloud_repository_address(c.repository);
    EXPECT_EQ(got, c.expected);
    if (got && c.host) {
      EXPECT_EQ(s3::endpoint_host_part(got->endpoint), c.host);
    }
  }
  EXPECT_EQ(s3::endpoint_host_part("https://https://http://h:1//"), "h:1");
}

namespace {

constexpr const char* kKeyText = "cloud-key-text";

using fenlatch_test::LogCapture;

struct Resolve : ::testing::Test {
  fenlatch_test::CloudServer cloud;
  fenlatch_test::ScopedEnv key{fenlatch_core::crypto::ENV_S3_ENCRYPTION_KEY, kKeyText};
  fenlatch_core::process::SpawnOptions command;
  const Env before = {{"AWS_ACCESS_KEY_ID", "old-ak"},
                      {"AWS_DEFAULT_REGION", "old-region"},
                      {"RESTIC_PASSWORD", "old-pw"}};
  const std::string repo = "https://store.example:9000/vault/host1";

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    command.env_overrides = before;
    set_config("supabase_url", cloud.base_url() + "/");
    set_config("supabase_anon_key", "anon");
    set_config("tidemark_session_token", "session-a");
    for (const char* t : {"s3_buckets", "backup_snapshots", "backup_jobs"}) cloud.set_table(t, json::array());
    cloud.set_rpc("get_bucket_credentials", 200, json::array({credentials()}));
  }

  static void set_config(const std::string& key, const std::string& value) {
    fenlatch_test::set_backup_config(key, value);
  }
  static void remove_config(const std::string& key) { fenlatch_test::remove_backup_config(key); }
  static json credentials() {
    return {{"access_key_id", fenlatch_test::stored_credential("AK-NEW", kKeyText)},
            {"secret_access_key", fenlatch_test::stored_credential("SK-NEW", kKeyText)},
            {"region", "eu-west-1"},
            {"repository_password", "pw-new"}};
  }
  void resolve(const std::string& repository) {
    fenlatch_test::run_async(s3::resolve_cloud_credentials_if_needed(command, repository));
  }
  // The bucket id that reached get_bucket_credentials; nothing when it was
  // never called.
  std::optional<std::string> asked_bucket() {
    const auto calls = cloud.requests_to("/rest/v1/rpc/get_bucket_credentials");
    if (calls.empty()) return std::nullopt;
    EXPECT_EQ(calls.size(), 1u);
    return calls[0].json.value("bucket_id_param", std::string("<not a string>"));
  }
  std::vector<std::string> lookups() {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) out.push_back(r.path);
    return out;
  }
};

}  // namespace

TEST_F(Resolve, OtherRepositoriesReadNothingAndAskNothing) {
  for (const char* repository : {"/Users/me/vault", "b2:bucket/path", "local:/srv/vault", "s3:https://store.example", ""}) {
    SCOPED_TRACE(repository);
    LogCapture logs;
    testing::internal::CaptureStdout();
    resolve(repository);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no settings were read";
    EXPECT_EQ(logs.text(), "");
  }
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(command.env_overrides, before);
}

TEST_F(Resolve, EndpointMatchSetsAllFourVariables) {
  cloud.set_table("s3_buckets", json::parse(R"([
    {"id":"b-other","bucket_name":"archive","endpoint_url":"https://store.example:9000"},
    {"id":"b-vault","bucket_name":"vault","endpoint_url":"store.example:9000/"},
    {"id":"b-far","bucket_name":"vault","endpoint_url":"https://far.example"}
  ])"));
  LogCapture logs;
  resolve(repo);
  EXPECT_EQ(asked_bucket(), "b-vault");
  EXPECT_EQ(command.env_overrides, (Env{{"AWS_ACCESS_KEY_ID", "AK-NEW"},
                                        {"AWS_SECRET_ACCESS_KEY", "SK-NEW"},
                                        {"AWS_DEFAULT_REGION", "eu-west-1"},
                                        {"RESTIC_PASSWORD", "pw-new"}}));

  const auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("select"), "id,bucket_name");
  EXPECT_EQ(reqs[0].param("endpoint_url"),
            "in.(store.example:9000,store.example:9000/,https://store.example:9000,https://store.example:9000/,"
            "http://store.example:9000,http://store.example:9000/)");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("apikey"), "anon");
    EXPECT_EQ(r.header("Authorization"), "Bearer session-a");
  }
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].json, json::parse(R"({"bucket_id_param":"b-vault"})"));

  const std::string text = logs.text();
  EXPECT_NE(text.find("[Tidemark Context Resolver] Resolving S3 credentials"), std::string::npos) << text;
  EXPECT_NE(text.find("https://store.example:9000"), std::string::npos);
  for (const char* secret : {"AK-NEW", "SK-NEW", "pw-new", "session-a"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Resolve, EndpointRowsWithoutTheBucketNameGiveTheFirstRow) {
  cloud.set_table("s3_buckets", json::parse(R"([
    {"id":"b-1","bucket_name":"Vault","endpoint_url":"https://store.example:9000"},
    {"id":"b-2","bucket_name":null,"endpoint_url":"http://store.example:9000"}
  ])"));
  resolve(repo);
  EXPECT_EQ(asked_bucket(), "b-1");
}

TEST_F(Resolve, EachLookupFallsToTheNextInOrder) {
  struct Case {
    const char* name;
    std::function<void(fenlatch_test::CloudServer&)> arrange;
    std::vector<std::string> paths;
    std::optional<std::string> bucket;
  };
  const std::string b = "/rest/v1/s3_buckets", s = "/rest/v1/backup_snapshots", j = "/rest/v1/backup_jobs",
                    rpc = "/rest/v1/rpc/get_bucket_credentials";
  const json name_row = json::parse(R"([{"id":"by-name","bucket_name":"vault","endpoint_url":"elsewhere"}])");
  const std::vector<Case> cases = {
      {"endpoint finds nothing: bucket name",
       [&](auto& c) { c.set_table("s3_buckets", name_row); }, {b, b, rpc}, "by-name"},
      {"endpoint answers 500: bucket name",
       [&](auto& c) {
         c.set_table("s3_buckets", name_row);
         c.add_fault({"GET", b, 500, "{}", {}, 1});
       },
       {b, b, rpc}, "by-name"},
      {"endpoint stalls past the limit: bucket name",
       [&](auto& c) {
         c.set_table("s3_buckets", name_row);
         c.add_fault({"GET", b, 0, "", s3::CREDENTIAL_LOOKUP_TIME_LIMIT * 4, 1});
       },
       {b, b, rpc}, "by-name"},
      {"endpoint id is not text: bucket name",
       [&](auto& c) {
         c.set_table("s3_buckets", json::parse(R"([{"id":"by-name","bucket_name":"vault"},
                                                    {"id":7,"bucket_name":"vault","endpoint_url":"store.example:9000"}])"));
       },
       {b, b, rpc}, "by-name"},
      {"newest snapshot",
       [&](auto& c) {
         c.set_table("backup_snapshots", json::parse(R"([{"bucket_id":"old","created_at":"2024-01-01T00:00:00Z"},
                                                          {"bucket_id":"new","created_at":"2024-06-01T00:00:00Z"}])"));
       },
       {b, b, s, rpc}, "new"},
      {"first job",
       [&](auto& c) { c.set_table("backup_jobs", json::parse(R"([{"destination_bucket_id":"from-job"}])")); },
       {b, b, s, j, rpc}, "from-job"},
      {"empty text counts as an id",
       [&](auto& c) { c.set_table("backup_jobs", json::parse(R"([{"destination_bucket_id":""}])")); },
       {b, b, s, j, rpc}, ""},
      {"nothing anywhere", [](auto&) {}, {b, b, s, j}, std::nullopt},
  };
  // Each lookup runs under the product's own limit: the stalled one is cut by
  // it, and the others answer well within it even on a loaded machine.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* t : {"s3_buckets", "backup_snapshots", "backup_jobs"}) cloud.set_table(t, json::array());
    cloud.clear_faults();
    cloud.clear_requests();
    command.env_overrides = before;
    c.arrange(cloud);
    resolve(repo);
    EXPECT_EQ(lookups(), c.paths);
    EXPECT_EQ(asked_bucket(), c.bucket);
    if (!c.bucket) {
      EXPECT_EQ(command.env_overrides, before);
    }
  }

  const auto by_name = cloud.requests_to("/rest/v1/s3_buckets");
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name[1].raw_query, "select=id&bucket_name=eq.vault");
  const auto snap = cloud.requests_to("/rest/v1/backup_snapshots");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].raw_query, "select=bucket_id&order=created_at.desc&limit=1");
  EXPECT_EQ(cloud.requests_to("/rest/v1/backup_jobs")[0].raw_query, "select=destination_bucket_id&limit=1");
}

TEST_F(Resolve, CredentialFieldsAreAppliedOneByOne) {
  cloud.set_table("s3_buckets", json::parse(R"([{"id":"b","bucket_name":"vault"}])"));
  struct Case {
    const char* name;
    int status;
    json answer;
    Env expected;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"plain keys pass through, empty region and missing password keep theirs", 200,
       json::parse(R"([{"access_key_id":"plain-ak","secret_access_key":"plain-sk","region":""}])"),
       {{"AWS_ACCESS_KEY_ID", "plain-ak"},
        {"AWS_SECRET_ACCESS_KEY", "plain-sk"},
        {"AWS_DEFAULT_REGION", "old-region"},
        {"RESTIC_PASSWORD", "old-pw"}},
       false},
      {"a key that does not decrypt keeps the earlier value", 200,
       json::array({{{"access_key_id", fenlatch_test::stored_credential("AK", "some other key")},
                     {"secret_access_key", fenlatch_test::stored_credential("SK-NEW", kKeyText)},
                     {"repository_password", "pw-new"}}}),
       {{"AWS_ACCESS_KEY_ID", "old-ak"},
        {"AWS_SECRET_ACCESS_KEY", "SK-NEW"},
        {"AWS_DEFAULT_REGION", "old-region"},
        {"RESTIC_PASSWORD", "pw-new"}},
       true},
      {"values of other types are ignored", 200,
       json::parse(R"([{"access_key_id":5,"secret_access_key":null,"region":["x"],"repository_password":true}])"),
       {}, false},
      {"empty answer", 200, json::array(), {}, false},
      {"error answer", 403, json::parse(R"([{"access_key_id":"x"}])"), {}, false},
      {"not an array", 200, json::parse(R"({"access_key_id":"x"})"), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    command.env_overrides = before;
    cloud.set_rpc("get_bucket_credentials", c.status, c.answer);
    LogCapture logs;
    testing::internal::CaptureStderr();
    resolve(repo);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(command.env_overrides, c.expected.empty() ? before : c.expected);
    const std::string text = logs.text();
    EXPECT_EQ(text.find("could not be decrypted") != std::string::npos, c.warns) << text;
  }
}

TEST_F(Resolve, SessionTokenStandsInAndMissingSettingsStopEarly) {
  cloud.set_table("s3_buckets", json::parse(R"([{"id":"b","bucket_name":"vault"}])"));
  remove_config("tidemark_session_token");
  set_config("session_token", "session-b");
  resolve(repo);
  ASSERT_FALSE(cloud.requests().empty());
  EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer session-b");

  for (const char* key : {"session_token", "supabase_anon_key", "supabase_url"}) {
    SCOPED_TRACE(key);
    remove_config(key);
    cloud.clear_requests();
    command.env_overrides = before;
    resolve(repo);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(command.env_overrides, before);
  }
}
