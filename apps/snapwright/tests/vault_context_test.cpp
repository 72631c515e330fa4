// The cloud vault context and the rows it creates, against the cloud test
// server: which requests go out, in which order, with which filters, headers
// and bodies, and what the resolved context holds.
#include "config/vault_context.hpp"

#include <regex>

#include "config/registration.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"

namespace config = snapwright::config;
namespace http = fenlatch_core::http;
using config::CloudVaultContext;
using nlohmann::json;
using fenlatch_test::run_async;

namespace {

constexpr const char* JOB_UUID = "7d1c0c55-3f5e-4a57-9d0e-2b8c1b0e9a11";
constexpr const char* OTHER_UUID = "a0a0a0a0-1111-2222-3333-444444444444";

std::string base64url(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(abc[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(abc[(bits << (6 - count)) & 63]);
  return out;
}

std::string jwt(const json& payload) { return base64url(R"({"alg":"HS256"})") + "." + base64url(payload.dump()) + ".sig"; }

// "GET /rest/v1/t?query" for each request, in order.
std::vector<std::string> request_lines(const fenlatch_test::CloudServer& cloud) {
  std::vector<std::string> out;
  for (const auto& r : cloud.requests()) out.push_back(r.method + " " + r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
  return out;
}

struct Context : ::testing::Test {
  fenlatch_test::CloudServer cloud;
  http::SharedHttpClient client = *http::HttpClient::create();
  config::HostIdentity identity{"n1", cloud.base_url() + "//", "anon", "Mac", "host"};
  std::string token = jwt({{"sub", "u1"}});

  void SetUp() override {
    cloud.set_table("backup_nodes", json::parse(R"([{"id":"n1","tenant_id":"t1"}])"));
    cloud.set_table("tenants", json::parse(R"([{"id":"t1","cryptographic_scope":"tenant","restic_fixed_password":"tenant-pw"}])"));
    cloud.set_table("fenlatch_users", json::parse(R"([
        {"id":"u0","tenant_id":"t1","created_at":"2024-02-01","restic_fixed_password":"u0-pw"},
        {"id":"u1","tenant_id":"t1","created_at":"2024-03-01","restic_fixed_password":"u1-pw"}])"));
    cloud.set_table("backup_jobs", json::array({{{"id", JOB_UUID},
                                                 {"node_id", "n1"},
                                                 {"source_paths", {"c:/users/ann/docs", "/Users/Ann/Pics"}},
                                                 {"destination_bucket_id", "b-dest"}}}));
    cloud.set_table("s3_buckets", json::parse(R"([
        {"id":"b-old","tenant_id":"t1","endpoint_url":"https://old.example","is_super_storage":false,"is_default":false,"created_at":"2023"},
        {"id":"b-dest","tenant_id":"t1","endpoint_url":"https://dest.example","bucket_name":"dest","is_default":false,"created_at":"2024"},
        {"id":"b-super","tenant_id":"t1","endpoint_url":"https://super.example","is_super_storage":true,"is_default":false,"created_at":"2025"}])"));
    cloud.set_table("backup_job_runs", json::array());
    cloud.set_rpc("get_storage_credentials", 200, json::parse(R"([{
        "bucket_id":"b-rpc","endpoint_url":"https://s3.example","bucket_name":"vault","region":"eu-1",
        "access_key_id":"AK","secret_access_key":"SK","repository_password":"rpc-pw","default_prefix":"/{tenant_id}/v/",
        "is_super_storage":true,"provider":"wasabi","status":"active"}])"));
  }

  std::optional<CloudVaultContext> resolve(std::string job_id, std::vector<std::string> paths,
                                           std::optional<std::string> run_id = std::string("run-given")) {
    return run_async(config::resolve_daemon_context(client, identity, token, std::move(job_id), std::move(paths),
                                                    std::move(run_id)));
  }
};

}  // namespace

TEST(StorageBucketRow, MembersOfTheRightTypeOnly) {
  const auto row = config::StorageBucketRow::from_json(json::parse(R"({
      "id":5,"bucket_id":"b9","endpoint_url":"","bucket_name":null,"region":"r","access_key_id":"a",
      "secret_access_key":"s","repository_password":" ","default_prefix":"p","is_super_storage":"yes",
      "provider":"x","status":"active","cryptographic_scope":"user","owner_user_id":"o","extra":1})"));
  config::StorageBucketRow want;
  want.id = "b9";
  want.endpoint_url = "";
  want.region = "r";
  want.access_key_id = "a";
  want.secret_access_key = "s";
  want.repository_password = " ";
  want.default_prefix = "p";
  want.provider = "x";
  want.status = "active";
  want.cryptographic_scope = "user";
  want.owner_user_id = "o";
  EXPECT_EQ(row, want);
  EXPECT_EQ(config::StorageBucketRow::from_json(json::parse(R"({"id":"i","bucket_id":"b","is_super_storage":false})")).id, "i");
  EXPECT_EQ(config::StorageBucketRow::from_json(json::parse(R"({"is_super_storage":false})")).is_super_storage, false);
  EXPECT_EQ(config::StorageBucketRow::from_json(json::parse(R"([{"id":"i"}])")), config::StorageBucketRow{});
}

TEST(ContextHelpers, PathsAndIds) {
  EXPECT_EQ(config::normalize_protected_path("C:\\Users\\Ann\\Docs"), "c:/users/ann/docs");
  EXPECT_EQ(config::normalize_protected_path("/Users/\xC3\x84nne"), "/users/\xC3\xA4nne");
  EXPECT_TRUE(config::looks_like_cloud_id(JOB_UUID));
  EXPECT_TRUE(config::looks_like_cloud_id(std::string(35, 'a') + "-"));
  EXPECT_FALSE(config::looks_like_cloud_id(std::string(36, 'a')));
  EXPECT_FALSE(config::looks_like_cloud_id("job-default"));
}

TEST_F(Context, NoNodeOrNoBackendMeansNoRequest) {
  for (auto [node, url] : {std::pair<std::string, std::string>{"", cloud.base_url()}, {"n1", ""}}) {
    identity.node_id = node;
    identity.supabase_url = url;
    EXPECT_EQ(resolve(JOB_UUID, {"/p"}), std::nullopt);
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Context, HappyPathAsksInOrderAndTakesTheServerFunctionsBucket) {
  fenlatch_test::LogCapture logs;
  const auto ctx = resolve(JOB_UUID, {"/Users/Ann/Pics"});
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(request_lines(cloud), (std::vector<std::string>{
                                      "GET /rest/v1/backup_nodes?id=eq.n1",
                                      "GET /rest/v1/tenants?id=eq.t1",
                                      "GET /rest/v1/fenlatch_users?id=eq.u1",
                                      "GET /rest/v1/backup_jobs?node_id=eq.n1",
                                      "POST /rest/v1/rpc/get_storage_credentials",
                                  }));
  const auto reqs = cloud.requests();
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("apikey"), "anon");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  }
  EXPECT_EQ(reqs.back().json, json({{"job_id_param", JOB_UUID}}));

  CloudVaultContext want;
  want.tenant_id = "t1";
  want.bucket_id = "b-rpc";
  want.job_id = JOB_UUID;
  want.run_id = "run-given";
  want.node_id = "n1";
  want.endpoint_url = "https://s3.example";
  want.bucket_name = "vault";
  want.region = "eu-1";
  want.access_key_id = "AK";
  want.secret_access_key = "SK";
  want.repository_password = "rpc-pw";
  want.default_prefix = "/{tenant_id}/v/";
  want.provider = "wasabi";
  want.cryptographic_scope = "tenant";
  want.user_id = "u1";
  want.bucket_status = "active";
  want.job_paths = {{"c:/users/ann/docs", JOB_UUID}, {"/users/ann/pics", JOB_UUID}};
  want.is_super_storage = true;
  EXPECT_EQ(*ctx, want);

  const std::string text = logs.text();
  for (const char* line : {"[Daemon Context Resolver] Resolving tenant ID for node_id=n1",
                           "[Daemon Context Resolver] Resolved tenant_id=t1",
                           "[Daemon Context Resolver] Found user ID in JWT: u1. Targeting specific user query.",
                           "[Daemon Context Resolver] Calling server-side RPC get_storage_credentials for job_id=",
                           "[Daemon Context Resolver] Successfully retrieved and decrypted credentials from server RPC!",
                           "[Daemon Context Resolver] Resolved bucket_id=b-rpc",
                           "[Daemon Context Resolver] Resolved job_id="}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The password never reaches the log.
  EXPECT_EQ(text.find("rpc-pw"), std::string::npos);
}

TEST_F(Context, TenantFromTheTokenAndTheTenantsFirstUser) {
  cloud.set_table("backup_nodes", json::array());
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> tenant;
  };
  const std::vector<Case> cases = {
      {"metadata tenant", jwt({{"user_metadata", {{"tenant_id", "t1"}}}}), "t1"},
      {"metadata tenant not a string", jwt({{"user_metadata", {{"tenant_id", 5}}}}), std::nullopt},
      {"two parts", "a." + base64url(R"({"user_metadata":{"tenant_id":"t1"}})"), std::nullopt},
      {"empty token", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    token = c.token;
    const auto ctx = resolve(JOB_UUID, {});
    ASSERT_EQ(ctx.has_value(), c.tenant.has_value());
    if (!ctx) {
      EXPECT_EQ(request_lines(cloud), std::vector<std::string>{"GET /rest/v1/backup_nodes?id=eq.n1"});
      continue;
    }
    EXPECT_EQ(ctx->tenant_id, *c.tenant);
    // Without a "sub" the tenant's first created user is asked for.
    const auto users = cloud.requests_to("/rest/v1/fenlatch_users");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].raw_query, "tenant_id=eq.t1&order=created_at.asc&limit=1");
    EXPECT_EQ(ctx->user_id, "u0");
  }
}

TEST_F(Context, JobChoiceTable) {
  cloud.set_rpc("get_storage_credentials", 200, json::array());
  cloud.set_table("backup_jobs", json::array({
      {{"id", "job-a"}, {"node_id", "n1"}, {"source_paths", {"/first"}}, {"destination_bucket_id", "b-old"}},
      {{"id", "job-b"}, {"node_id", "n1"}, {"source_paths", {"c:/users/ann/docs", 5}}, {"destination_bucket_id", "b-dest"},
       {"repository_password", "job-b-pw"}},
      {{"id", "job-c"}, {"node_id", "other"}, {"source_paths", {"/elsewhere"}}},
  }));
  struct Case {
    const char* name;
    std::string job_id;
    std::vector<std::string> paths;
    std::string want_job;
    std::string want_bucket;
    bool rpc_called;
  };
  const std::vector<Case> cases = {
      {"cloud id not in the list", OTHER_UUID, {"C:\\Users\\Ann\\Docs"}, OTHER_UUID, "b-super", true},
      {"path match, backslashes and capitals", "job-default", {"C:\\Users\\Ann\\Docs", "/first"}, "job-b", "b-dest", false},
      {"only the first path is tried", "job-default", {"/nowhere", "c:/users/ann/docs"}, "job-a", "b-old", false},
      {"no paths: the first row", "job-default", {}, "job-a", "b-old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    const auto ctx = resolve(c.job_id, c.paths);
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->job_id, c.want_job);
    EXPECT_EQ(ctx->bucket_id, c.want_bucket);
    EXPECT_EQ(cloud.requests_to("/rest/v1/rpc/get_storage_credentials").size(), c.rpc_called ? 1u : 0u);
    EXPECT_EQ(ctx->job_paths,
              (std::map<std::string, std::string>{{"/first", "job-a"}, {"c:/users/ann/docs", "job-b"}}));
  }
}

TEST_F(Context, DefaultJobOnlyAfterAnAnswerWithoutJobs) {
  cloud.set_table("backup_jobs", json::array());
  cloud.set_rpc("get_storage_credentials", 200, json::array());
  token = "";

  // A failed read of the jobs is not "no jobs": nothing is created.
  cloud.add_fault({"GET", "/rest/v1/backup_jobs", 503, R"({"message":"unavailable"})", {}, 1});
  EXPECT_EQ(resolve("job-default", {"/Users/Ann/Docs"}), std::nullopt);
  EXPECT_TRUE(cloud.requests_to("/rest/v1/backup_jobs").size() == 1u);
  EXPECT_EQ(cloud.table("backup_jobs"), json::array());

  // An answer that lists no jobs creates the default one.
  cloud.clear_requests();
  fenlatch_test::LogCapture logs;
  const auto ctx = resolve("job-default", {"/Users/Ann/Docs", "C:\\X"});
  ASSERT_TRUE(ctx.has_value());
  const auto posts = cloud.requests_to("/rest/v1/backup_jobs");
  ASSERT_EQ(posts.size(), 2u);
  const auto& post = posts[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.raw_query, "");
  // Creating requests carry the token even when it is empty, never the anon
  // key ("Bearer " on the wire; HTTP drops the trailing blank).
  EXPECT_EQ(post.header("Authorization"), "Bearer");
  EXPECT_EQ(post.header("apikey"), "anon");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Prefer"), "return=representation");
  EXPECT_EQ(post.body, json::parse(R"({"destination_bucket_id":"b-super","display_name":"Default Local Backup",
      "engine":"restic","exclude_patterns":[],"node_id":"n1","retention":{"keep_last":1},
      "schedule":{"type":"manual"},"source_paths":["/Users/Ann/Docs","C:\\X"],"status":"active","tenant_id":"t1"})")
                           .dump());
  const auto created = cloud.table("backup_jobs");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(ctx->job_id, created[0]["id"]);
  EXPECT_EQ(ctx->job_paths, (std::map<std::string, std::string>{{"/users/ann/docs", ctx->job_id}, {"c:/x", ctx->job_id}}));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "[Daemon Context Resolver] No backup job found. Creating a default local backup job..."));

  // A creation that yields no id gives no context.
  cloud.set_table("backup_jobs", json::array());
  cloud.add_fault({"POST", "/rest/v1/backup_jobs", 409, R"([{"id":"dup"}])", {}, 1});
  EXPECT_EQ(resolve("job-default", {"/p"}), std::nullopt);
}

TEST_F(Context, BucketFallbackChain) {
  fenlatch_test::LogCapture logs;
  // The server function fails: logged, then the job's own bucket.
  cloud.set_rpc("get_storage_credentials", 500, json::parse(R"({"message":"boom"})"));
  auto ctx = resolve(JOB_UUID, {});
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->bucket_id, "b-dest");
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "[Daemon Context Resolver] RPC get_storage_credentials request failed: Supabase RPC "
                       "get_storage_credentials error: 500 Internal Server Error"));
  EXPECT_EQ(cloud.requests_to("/rest/v1/s3_buckets").at(0).raw_query, "id=eq.b-dest");

  // An empty answer and a job bucket that is gone: the tenant's best bucket.
  cloud.clear_requests();
  cloud.set_rpc("get_storage_credentials", 200, json::array());
  cloud.add_fault({"GET", "/rest/v1/s3_buckets", 200, "[]", {}, 1});
  ctx = resolve(JOB_UUID, {});
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->bucket_id, "b-super");
  const auto buckets = cloud.requests_to("/rest/v1/s3_buckets");
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[1].raw_query, "tenant_id=eq.t1&order=is_super_storage.desc%2Cis_default.desc%2Ccreated_at.asc");

  // No bucket anywhere, or a row without an id: no context.
  cloud.set_table("s3_buckets", json::array());
  EXPECT_EQ(resolve(JOB_UUID, {}), std::nullopt);
  cloud.set_rpc("get_storage_credentials", 200, json::parse(R"([{"endpoint_url":"https://x"}])"));
  EXPECT_EQ(resolve(JOB_UUID, {}), std::nullopt);
  EXPECT_TRUE(cloud.requests_to("/rest/v1/backup_job_runs").empty());
}

TEST_F(Context, PasswordPrecedenceTable) {
  struct Case {
    const char* name;
    json bucket;  // the server function's row
    const char* tenant_scope;
    std::optional<std::string> job_password;
    std::optional<std::string> want;
    const char* want_scope;
  };
  const std::vector<Case> cases = {
      {"row password", {{"id", "b"}, {"repository_password", "row-pw"}}, "tenant", "job-pw", "row-pw", "tenant"},
      {"blank row password, job password", {{"id", "b"}, {"repository_password", "  "}}, "tenant", "job-pw", "job-pw", "tenant"},
      {"tenant scope: tenant's fixed", {{"id", "b"}, {"repository_password", "  "}}, "tenant", std::nullopt, "tenant-pw", "tenant"},
      {"capital T is not tenant", {{"id", "b"}}, "Tenant", std::nullopt, "u1-pw", "Tenant"},
      {"row scope overrides the tenant's", {{"id", "b"}, {"cryptographic_scope", "tenant"}}, "user", std::nullopt, "tenant-pw", "tenant"},
      {"user scope", {{"id", "b"}}, "user", std::nullopt, "u1-pw", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_rpc("get_storage_credentials", 200, json::array({c.bucket}));
    cloud.set_table("tenants", json::array({{{"id", "t1"}, {"cryptographic_scope", c.tenant_scope}, {"restic_fixed_password", "tenant-pw"}}}));
    json job = {{"id", JOB_UUID}, {"node_id", "n1"}, {"source_paths", json::array()}};
    if (c.job_password) job["repository_password"] = *c.job_password;
    cloud.set_table("backup_jobs", json::array({job}));
    const auto ctx = resolve(JOB_UUID, {});
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->repository_password, c.want);
    EXPECT_EQ(ctx->cryptographic_scope, c.want_scope);
  }
}

TEST_F(Context, RunRegisteredOnlyWithoutARunId) {
  // A given run id, even an empty one, is used as it is.
  auto ctx = resolve(JOB_UUID, {}, std::string());
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->run_id, "");
  EXPECT_TRUE(cloud.requests_to("/rest/v1/backup_job_runs").empty());

  fenlatch_test::LogCapture logs;
  ctx = resolve(JOB_UUID, {}, std::nullopt);
  ASSERT_TRUE(ctx.has_value());
  const auto posts = cloud.requests_to("/rest/v1/backup_job_runs");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(posts[0].header("Prefer"), "return=representation");
  const json body = posts[0].json;
  EXPECT_EQ(body.size(), 6u);
  EXPECT_EQ(body["job_id"], JOB_UUID);
  EXPECT_EQ(body["tenant_id"], "t1");
  EXPECT_EQ(body["node_id"], "n1");
  EXPECT_EQ(body["status"], "running");
  EXPECT_EQ(body["engine"], "restic");
  EXPECT_TRUE(std::regex_match(body["started_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(ctx->run_id, cloud.table("backup_job_runs").at(0)["id"]);
  EXPECT_TRUE(logs.has(spdlog::level::info, "[Daemon Context Resolver] Resolved run_id=" + ctx->run_id));

  // A registration that yields no id gives no context.
  cloud.add_fault({"POST", "/rest/v1/backup_job_runs", 500, "", {}, 1});
  EXPECT_EQ(resolve(JOB_UUID, {}, std::nullopt), std::nullopt);
}

TEST_F(Context, RegistrationAnswersTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"201 with the row", 201, R"([{"id":"r-9","status":"running"}])", "r-9"},
      {"201 with an empty id", 201, R"([{"id":""}])", ""},
      {"201 with an empty array", 201, "[]", std::nullopt},
      {"201 with an id that is a number", 201, R"([{"id":9}])", std::nullopt},
      {"201 with an object", 201, R"({"id":"r-9"})", std::nullopt},
      {"201 that is not JSON", 201, "created", std::nullopt},
      {"409 whatever the body", 409, R"([{"id":"r-9"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    cloud.add_fault({"POST", "/rest/v1/backup_job_runs", c.status, c.body});
    EXPECT_EQ(run_async(config::register_job_run(client, identity, "tok", "j", "t1")), c.id);
  }
  cloud.stop();
  EXPECT_EQ(run_async(config::register_job_run(client, identity, "tok", "j", "t1")), std::nullopt);
}
