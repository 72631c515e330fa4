// The cloud test server answers the way later cloud tests rely on: writes
// with and without returned rows, the token endpoint, unknown tables and
// filters, and stop() closing the port.
#include "fenlatch_test/cloud_server.hpp"

#include "fenlatch_core/http.hpp"
#include "fenlatch_test/support.hpp"

namespace http = fenlatch_core::http;
using nlohmann::json;

namespace {

struct CloudServerFixture : ::testing::Test {
  fenlatch_test::CloudServer cloud;
  http::SharedHttpClient client = *http::HttpClient::create();

  http::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                      http::Headers headers = {}) {
    http::Request req;
    req.method = method;
    req.url = cloud.base_url() + target;
    req.headers = std::move(headers);
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    auto r = client->perform(req);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : http::Response{};
  }
};

}  // namespace

TEST_F(CloudServerFixture, WritesAnswerWithRowsOnlyWhenAskedTo) {
  cloud.set_table("backup_job_runs", json::array());
  const http::Headers rows = {{"Prefer", "return=representation"}};

  auto created = call("POST", "/rest/v1/backup_job_runs", R"({"status":"running"})", rows);
  EXPECT_EQ(created.status, 201);
  const json made = json::parse(created.body);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_TRUE(made[0]["id"].is_string());
  const std::string id = made[0]["id"];

  auto quiet = call("POST", "/rest/v1/backup_job_runs", R"([{"id":"x"},{"id":"y"}])", {{"Prefer", "return=minimal"}});
  EXPECT_EQ(quiet.status, 201);
  EXPECT_EQ(quiet.body, "");

  auto patched = call("PATCH", "/rest/v1/backup_job_runs?id=eq." + id, R"({"status":"failed"})", rows);
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(json::parse(patched.body), json::array({{{"id", id}, {"status", "failed"}}}));
  EXPECT_EQ(call("PATCH", "/rest/v1/backup_job_runs?id=eq.x", R"({"n":1})").status, 204);

  auto page = call("GET", "/rest/v1/backup_job_runs?select=id&order=id.desc&limit=2&id=neq." + id);
  EXPECT_EQ(json::parse(page.body), json::parse(R"([{"id":"y"},{"id":"x"}])"));
  EXPECT_EQ(cloud.table("backup_job_runs").size(), 3u);
}

TEST_F(CloudServerFixture, TokenEndpointRpcAndErrors) {
  EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"r"})").status, 400);
  cloud.set_token_response(200, {{"access_token", "a2"}, {"refresh_token", "r2"}});
  auto tok = call("POST", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"r"})");
  EXPECT_EQ(tok.status, 200);
  EXPECT_EQ(json::parse(tok.body)["access_token"], "a2");
  EXPECT_EQ(cloud.requests().back().json["refresh_token"], "r");

  EXPECT_EQ(call("POST", "/rest/v1/rpc/missing", "{}").status, 404);
  EXPECT_EQ(call("GET", "/rest/v1/no_such_table?select=id").status, 404);
  cloud.set_table("t", json::array());
  EXPECT_EQ(call("GET", "/rest/v1/t?id=like.x").status, 400);
  EXPECT_EQ(call("GET", "/rest/v1/t?id=in.%28a,%22b").status, 400);

  cloud.stop();
  http::Request req;
  req.url = cloud.base_url() + "/rest/v1/t";
  EXPECT_FALSE(client->perform(req).ok());
}
