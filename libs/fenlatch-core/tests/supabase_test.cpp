// The data-interface client against the in-process cloud test server:
// headers, URLs, filter encoding, reads and the request time limit.
#include "fenlatch_core/supabase.hpp"

#include <atomic>

#include "fenlatch_core/runtime.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/support.hpp"

namespace http = fenlatch_core::http;
namespace sb = fenlatch_core::supabase;
using nlohmann::json;
using fenlatch_test::run_async;

namespace {

http::SharedHttpClient make_client(http::ClientOptions opts = {}) {
  auto c = http::HttpClient::create(opts);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

struct Cloud : ::testing::Test {
  fenlatch_test::CloudServer cloud;
  http::SharedHttpClient client = make_client();

  fenlatch_core::Result<json> get(const std::string& table, const std::string& query,
                                  const std::string& token = "user-token") {
    return run_async(sb::postgrest_get(client, cloud.base_url(), "anon-key", token, table, query));
  }
};

}  // namespace

TEST(PostgrestHeaders, TokenAnonKeyAndControlCharacters) {
  struct Case {
    const char* name;
    std::string anon;
    std::string token;
    http::Headers expected;
  };
  const std::vector<Case> cases = {
      {"token", "anon", "tok", {{"apikey", "anon"}, {"Authorization", "Bearer tok"}}},
      {"empty token uses the anon key", "anon", "", {{"apikey", "anon"}, {"Authorization", "Bearer anon"}}},
      {"tab is allowed", "an\ton", "t\tok", {{"apikey", "an\ton"}, {"Authorization", "Bearer t\tok"}}},
      {"line break in the token", "anon", "tok\r\nX-Evil: 1", {{"apikey", "anon"}}},
      {"DEL in the token", "anon", "tok\x7f", {{"apikey", "anon"}}},
      {"NUL in the anon key, no token", std::string("an\0on", 5), "", {}},
      {"line break in the anon key, token given", "an\non", "tok", {{"Authorization", "Bearer tok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pg = sb::PostgrestClient::with_client(nullptr, "https://x.example", c.anon);
    EXPECT_EQ(pg.headers(c.token), c.expected);
  }
}

TEST(PostgrestHeaders, OwnTokenNeverFallsBackToTheAnonKey) {
  auto pg = sb::PostgrestClient::with_client(nullptr, "https://x.example", "anon");
  EXPECT_EQ(pg.headers_with_own_token(""), (http::Headers{{"apikey", "anon"}, {"Authorization", "Bearer "}}));
  EXPECT_EQ(pg.headers_with_own_token("tok"), (http::Headers{{"apikey", "anon"}, {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(pg.headers_with_own_token("t\nX: 1"), (http::Headers{{"apikey", "anon"}}));
}

TEST(PostgrestUrls, TrailingSlashesAreRemoved) {
  for (const char* base : {"https://x.example", "https://x.example/", "https://x.example///"}) {
    auto pg = sb::PostgrestClient::with_client(nullptr, base, "k");
    EXPECT_EQ(pg.base_url(), "https://x.example");
    EXPECT_EQ(pg.table_url("backup_jobs", "select=id"), "https://x.example/rest/v1/backup_jobs?select=id");
    EXPECT_EQ(pg.table_url("backup_jobs", ""), "https://x.example/rest/v1/backup_jobs?");
    EXPECT_EQ(pg.rpc_url("get_bucket_credentials"), "https://x.example/rest/v1/rpc/get_bucket_credentials");
  }
}

TEST(PostgrestFilters, ValuesAreEncoded) {
  EXPECT_EQ(sb::eq_filter("id", "run-1"), "id=eq.run-1");
  EXPECT_EQ(sb::eq_filter("id", "a&id=eq.b"), "id=eq.a%26id%3Deq.b");
  EXPECT_EQ(sb::eq_filter("node_id", "x,y (z)+%"), "node_id=eq.x%2Cy%20%28z%29%2B%25");
  EXPECT_EQ(sb::query_param("select", "id,bucket_name"), "select=id%2Cbucket_name");
  EXPECT_EQ(sb::in_filter("endpoint_url", {"h:9000", "https://h:9000/"}),
            "endpoint_url=in.%28h%3A9000%2Chttps%3A%2F%2Fh%3A9000%2F%29");
  EXPECT_EQ(sb::in_filter("c", {"a,b", "q\"\\"}), "c=in.%28%22a%2Cb%22%2C%22q%5C%22%5C%5C%22%29");
}

TEST_F(Cloud, HostileFilterValuesSelectOnlyTheirOwnRow) {
  cloud.set_table("backup_job_runs", json::parse(R"([
    {"id":"a"}, {"id":"a&id=eq.b"}, {"id":"b"}, {"id":"a,b"}, {"id":"x y+z"}, {"id":"q\"\\"}
  ])"));
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {sb::eq_filter("id", "a&id=eq.b"), {"a&id=eq.b"}},
      {sb::eq_filter("id", "x y+z"), {"x y+z"}},
      {sb::eq_filter("id", "a,b"), {"a,b"}},
      {sb::in_filter("id", {"a,b"}), {"a,b"}},
      {sb::in_filter("id", {"q\"\\", "b"}), {"b", "q\"\\"}},
      {sb::eq_filter("id", "nothing"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = get("backup_job_runs", "select=id&" + c.query);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.at("id").get<std::string>());
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Cloud, GetSendsHeadersAndReturnsRows) {
  cloud.set_table("tenants", json::parse(R"([{"id":"t1","cryptographic_scope":"s"},{"id":"t2"}])"));
  auto pg_base = cloud.base_url() + "//";
  auto rows = run_async(sb::postgrest_get(client, pg_base, "anon-key", "", "tenants", sb::eq_filter("id", "t1")));
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, json::parse(R"([{"id":"t1","cryptographic_scope":"s"}])"));

  const auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/rest/v1/tenants");
  EXPECT_EQ(reqs[0].raw_query, "id=eq.t1");
  EXPECT_EQ(reqs[0].header("apikey"), "anon-key");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer anon-key");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
}

TEST_F(Cloud, GetFailuresAreErrorsNotResults) {
  cloud.set_table("backup_jobs", json::array());
  struct Case {
    const char* name;
    fenlatch_test::Fault fault;
    std::string message;
    int code;
  };
  const std::vector<Case> cases = {
      {"404 with an empty array", {"GET", "/rest/v1/backup_jobs", 404, "[]"}, "Supabase backup_jobs get error: 404 Not Found", 404},
      {"401 with an error object",
       {"GET", "/rest/v1/backup_jobs", 401, R"({"message":"JWT expired"})"},
       "Supabase backup_jobs get error: 401 Unauthorized",
       401},
      {"unknown status", {"GET", "/rest/v1/backup_jobs", 599, ""}, "Supabase backup_jobs get error: 599 <unknown status code>", 599},
      {"2xx that is not JSON", {"GET", "/rest/v1/backup_jobs", 200, "<html>"}, "Failed to parse backup_jobs response: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    cloud.add_fault(c.fault);
    auto r = get("backup_jobs", "select=id");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().code, c.code);
  }
  cloud.clear_faults();
  EXPECT_EQ(get("backup_jobs", "select=id").value_or(json()), json::array());
}

TEST_F(Cloud, RpcPostsArgumentsAndReadsTheAnswer) {
  cloud.set_rpc("get_storage_credentials", 200, json::parse(R"([{"id":"b1"}])"));
  auto ok = run_async(sb::postgrest_rpc(client, cloud.base_url() + "/", "anon-key", "", "get_storage_credentials",
                                        json{{"job_id_param", "j&1"}}));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(*ok, json::parse(R"([{"id":"b1"}])"));
  const auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/rest/v1/rpc/get_storage_credentials");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer anon-key");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"job_id_param":"j&1"})");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    int code;
  };
  const std::vector<Case> cases = {
      {"server error", 500, R"({"message":"boom"})", "Supabase RPC f error: 500 Internal Server Error", 500},
      {"not found", 404, "", "Supabase RPC f error: 404 Not Found", 404},
      {"2xx that is not JSON", 200, "<html>", "Failed to parse RPC f response: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_faults();
    cloud.add_fault({"POST", "/rest/v1/rpc/f", c.status, c.body});
    auto r = run_async(sb::postgrest_rpc(client, cloud.base_url(), "anon-key", "tok", "f", json::object()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().code, c.code);
  }
  cloud.stop();
  auto down = run_async(sb::postgrest_rpc(client, cloud.base_url(), "anon-key", "tok", "f", json::object()));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message.rfind("RPC f failed: ", 0), 0u) << down.error().message;
}

TEST_F(Cloud, ClosedPortIsATransportError) {
  cloud.stop();
  auto r = get("backup_jobs", "select=id");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("GET backup_jobs failed: ", 0), 0u) << r.error().message;
  EXPECT_GT(r.error().message.size(), std::string("GET backup_jobs failed: ").size());
}

TEST_F(Cloud, HungBackendIsCutAtTheClientsTimeLimit) {
  EXPECT_EQ(make_client()->time_limit(), http::DEFAULT_TIME_LIMIT);
  EXPECT_EQ(http::DEFAULT_TIME_LIMIT, std::chrono::seconds(60));

  cloud.set_table("backup_jobs", json::array());
  cloud.add_fault({"GET", "/rest/v1/backup_jobs", 0, "", std::chrono::seconds(30)});
  client = make_client({std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  auto r = get("backup_jobs", "select=id");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("GET backup_jobs failed: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
  // Far below the server's stall: the limit, not the server, ended the request.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(Cloud, ManyConcurrentRequestsShareOneClient) {
  cloud.set_table("node_disks", json::parse(R"([{"id":"d1"}])"));
  fenlatch_core::runtime::Runtime rt(4);
  constexpr int kRequests = 48;
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        rt.io(),
        [&]() -> asio::awaitable<void> {
          auto r = co_await sb::postgrest_get(client, cloud.base_url(), "anon-key", "tok", "node_disks", "select=id");
          if (r.ok() && r->size() == 1) ++ok;
          if (++done == kRequests) rt.stop();
        },
        asio::detached);
  }
  rt.run();
  EXPECT_EQ(ok.load(), kRequests);
  EXPECT_EQ(cloud.requests().size(), static_cast<std::size_t>(kRequests));
}
