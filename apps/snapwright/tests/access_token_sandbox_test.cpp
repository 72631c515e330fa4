// The worker's access token against the cloud test server's token endpoint
// and the real configuration database: when it is returned as stored,
// taken over from the desktop app, renewed, or wiped.
#include <map>

#include "auth/access_token.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/support.hpp"
#include "fenlatch_test/tokens.hpp"

namespace db = fenlatch_core::db;
using fenlatch_test::access_token_expiring_at;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t TOKEN_CLOCK_NOW = 1'800'000'000;
const std::string VALID = access_token_expiring_at(TOKEN_CLOCK_NOW + 301, "own");
const std::string NEAR = access_token_expiring_at(TOKEN_CLOCK_NOW + 299, "own");
const std::string DESKTOP = access_token_expiring_at(TOKEN_CLOCK_NOW + 3600, "desktop");
const std::string RENEWED = access_token_expiring_at(TOKEN_CLOCK_NOW + 3600, "renewed");

const std::vector<std::string> TOKEN_KEYS = {"session_token", "refresh_token", "tidemark_session_token",
                                             "tidemark_refresh_token", "session_status"};

struct AccessToken : ::testing::Test {
  fenlatch_test::CloudServer cloud;

  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }

  // Stores the keys given (and removes the other token keys).
  void store(const std::map<std::string, std::string>& values) {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(conn->exec("DELETE FROM local_config").ok());
    for (const auto& [k, v] : values) ASSERT_TRUE(db::set_config_val(*conn, k, v).ok());
  }

  std::map<std::string, std::string> stored_tokens() {
    std::map<std::string, std::string> out;
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn.ok()) return out;
    for (const auto& k : TOKEN_KEYS) {
      auto v = db::get_config_val(*conn, k);
      if (v.ok() && v->has_value()) out[k] = **v;
    }
    return out;
  }

  snapwright::auth::AccessTokenOptions options(std::chrono::milliseconds limit = 10s) {
    snapwright::auth::AccessTokenOptions o;
    o.now_unix = [] { return TOKEN_CLOCK_NOW; };
    o.refresh_time_limit = limit;
    return o;
  }

  fenlatch_core::Result<std::string> call(snapwright::auth::AccessTokenOptions o) {
    auto r = fenlatch_test::run_on_runtime([&]() -> asio::awaitable<fenlatch_core::Result<std::string>> {
      co_return co_await snapwright::auth::get_valid_access_token(std::move(o));
    });
    if (!r) return fenlatch_core::Error("timed out");
    return std::move(*r);
  }
};

}  // namespace

TEST_F(AccessToken, Table) {
  const std::map<std::string, std::string> cloud_keys = {{"supabase_url", cloud.base_url()},
                                                         {"supabase_anon_key", "anon-1"}};
  const auto with_cloud = [&](std::map<std::string, std::string> m) {
    m.insert(cloud_keys.begin(), cloud_keys.end());
    return m;
  };
  const std::map<std::string, std::string> wiped = {{"session_token", ""},
                                                    {"refresh_token", ""},
                                                    {"tidemark_session_token", ""},
                                                    {"tidemark_refresh_token", ""},
                                                    {"session_status", "expired"}};
  const std::map<std::string, std::string> near_kept = {{"session_token", NEAR}, {"refresh_token", "r1"}};
  const nlohmann::json renewal = {{"access_token", RENEWED}, {"refresh_token", "r2"}, {"token_type", "bearer"}};

  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    int status;  // token endpoint's answer; 0: not set up
    nlohmann::json body;
    std::chrono::milliseconds delay;
    std::string want;  // the token, or the start of the error text after "error: "
    std::map<std::string, std::string> after;  // token keys afterwards
    std::size_t requests;
  } cases[] = {
      {"own token valid for 301 s", with_cloud({{"session_token", VALID}, {"refresh_token", "r1"}}), 0, {}, 0ms,
       VALID, {{"session_token", VALID}, {"refresh_token", "r1"}, {"session_status", "active"}}, 0},
      {"own token 299 s from expiry is renewed", with_cloud(near_kept), 200, renewal, 0ms, RENEWED,
       {{"session_token", RENEWED},
        {"refresh_token", "r2"},
        {"tidemark_session_token", RENEWED},
        {"tidemark_refresh_token", "r2"},
        {"session_status", "active"}},
       1},
      {"desktop pair taken over when both are there",
       with_cloud({{"refresh_token", "r1"}, {"tidemark_session_token", DESKTOP}, {"tidemark_refresh_token", "d1"}}), 0,
       {}, 0ms, DESKTOP,
       {{"session_token", DESKTOP},
        {"refresh_token", "d1"},
        {"tidemark_session_token", DESKTOP},
        {"tidemark_refresh_token", "d1"},
        {"session_status", "active"}},
       0},
      {"one desktop token alone is not taken", with_cloud({{"tidemark_session_token", DESKTOP}}), 0, {}, 0ms,
       "error: Session token is expired and no refresh token is stored.",
       {{"tidemark_session_token", DESKTOP}, {"session_status", "expired"}}, 0},
      {"no cloud address", {{"session_token", VALID}, {"refresh_token", "r1"}}, 0, {}, 0ms,
       "error: Supabase URL or Anon Key is missing in configuration.",
       {{"session_token", VALID}, {"refresh_token", "r1"}}, 0},
      {"200 without a refresh token", with_cloud(near_kept), 200, {{"access_token", RENEWED}}, 0ms,
       "error: Missing refresh_token in response", near_kept, 1},
      {"200 whose body is no object", with_cloud(near_kept), 200, "not json", 0ms, "error: Missing access_token in response",
       near_kept, 1},
      {"400 wipes every token", with_cloud(near_kept), 400, {{"error", "bad"}}, 0ms,
       "error: Supabase token refresh failed (status 400 Bad Request): ", wiped, 1},
      {"401 with invalid_grant wipes", with_cloud(near_kept), 401, {{"error", "invalid_grant"}}, 0ms,
       "error: Supabase token refresh failed (status 401 Unauthorized): ", wiped, 1},
      {"401 reused token wipes", with_cloud(near_kept), 401, {{"error_code", "refresh_token_already_used"}}, 0ms,
       "error: Supabase token refresh failed (status 401 Unauthorized): ", wiped, 1},
      {"401 otherwise keeps the tokens", with_cloud(near_kept), 401, {{"error", "nope"}}, 0ms,
       "error: Supabase token refresh failed (status 401 Unauthorized): ", near_kept, 1},
      {"500 keeps the tokens", with_cloud(near_kept), 500, {{"error", "down"}}, 0ms,
       "error: Supabase token refresh failed (status 500 Internal Server Error): ", near_kept, 1},
      {"time-out keeps the tokens", with_cloud(near_kept), 200, renewal, 2s, "error: Token refresh request failed: ",
       near_kept, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.before);
    cloud.clear_requests();
    cloud.clear_faults();
    if (c.status != 0) cloud.set_token_response(c.status, c.body);
    if (c.delay > 0ms) cloud.add_fault({"POST", "/auth/v1/token", 0, "", c.delay, -1});
    auto got = call(options(500ms));
    const std::string text = got.ok() ? *got : "error: " + got.error().message;
    EXPECT_EQ(text.substr(0, c.want.size()), c.want);
    EXPECT_EQ(stored_tokens(), c.after);
    const auto requests = cloud.requests_to("/auth/v1/token");
    ASSERT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].param("grant_type"), "refresh_token");
      EXPECT_EQ(requests[0].header("apikey"), "anon-1");
      EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
      EXPECT_FALSE(requests[0].header("Authorization").has_value());
      EXPECT_EQ(requests[0].json, nlohmann::json({{"refresh_token", "r1"}}));
    }
  }
}

TEST_F(AccessToken, ConcurrentCallersShareOneRefresh) {
  store({{"supabase_url", cloud.base_url()},
         {"supabase_anon_key", "anon-1"},
         {"session_token", NEAR},
         {"refresh_token", "r1"}});
  cloud.set_token_response(200, {{"access_token", RENEWED}, {"refresh_token", "r2"}});
  // The first refresh is slow, so the second caller arrives while it runs.
  cloud.add_fault({"POST", "/auth/v1/token", 0, "", 300ms, 1});
  auto results = fenlatch_test::run_on_runtime(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        using namespace asio::experimental::awaitable_operators;
        const auto one = [&]() -> asio::awaitable<std::string> {
          auto o = options();
          auto r = co_await snapwright::auth::get_valid_access_token(std::move(o));
          co_return r.ok() ? *r : "error: " + r.error().message;
        };
        auto first = one();
        auto second = one();
        auto both = co_await (std::move(first) && std::move(second));
        co_return std::vector<std::string>{std::get<0>(both), std::get<1>(both)};
      },
      30s);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(*results, (std::vector<std::string>{RENEWED, RENEWED}));
  EXPECT_EQ(cloud.requests_to("/auth/v1/token").size(), 1u);
  EXPECT_EQ(stored_tokens().at("refresh_token"), "r2");
}
