#include "auth/access_token.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <variant>

#include "fenlatch_core/async_mutex.hpp"
#include "fenlatch_core/auth.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/log.hpp"
#include "fenlatch_core/runtime.hpp"

namespace snapwright::auth {

namespace db = fenlatch_core::db;
namespace http = fenlatch_core::http;
using fenlatch_core::Error;
using fenlatch_core::Result;

namespace {

constexpr fenlatch_core::log::Target AUTH_LOG{"snapwright::auth::utils"};

constexpr const char* KEY_URL = "supabase_url";
constexpr const char* KEY_ANON = "supabase_anon_key";
constexpr const char* KEY_SESSION = "session_token";
constexpr const char* KEY_REFRESH = "refresh_token";
constexpr const char* KEY_DESKTOP_SESSION = "tidemark_session_token";
constexpr const char* KEY_DESKTOP_REFRESH = "tidemark_refresh_token";
constexpr const char* KEY_STATUS = "session_status";

// One caller at a time reads, refreshes and stores the tokens.
fenlatch_core::runtime::AsyncMutex& refresh_mutex() {
  static fenlatch_core::runtime::AsyncMutex m;
  return m;
}

std::uint64_t system_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// What the stored tokens call for.
struct NeedRefresh {
  std::string url;
  std::string anon_key;
  std::string refresh_token;
};
using Plan = std::variant<Error, std::string, NeedRefresh>;  // error, valid token, refresh

std::string read_or_empty(db::Connection& conn, const char* key) {
  auto v = db::get_config_val(conn, key);
  return v.ok() && v->has_value() ? **v : std::string();
}

Plan plan_from_store(std::uint64_t now) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return Error("Failed to open DB: " + conn.error().message);
  std::string values[4];
  const char* keys[4] = {KEY_URL, KEY_ANON, KEY_SESSION, KEY_REFRESH};
  for (int i = 0; i < 4; ++i) {
    auto v = db::get_config_val(*conn, keys[i]);
    if (!v) return v.error();
    values[i] = v->value_or("");
  }
  auto& [url, anon, session, refresh] = values;

  if (session.empty() || refresh.empty()) {
    auto desktop_session = read_or_empty(*conn, KEY_DESKTOP_SESSION);
    auto desktop_refresh = read_or_empty(*conn, KEY_DESKTOP_REFRESH);
    if (!desktop_session.empty() && !desktop_refresh.empty()) {
      AUTH_LOG.info("[Auth Utils] Agent tokens empty. Inheriting valid credentials from Tidemark cockpit.");
      (void)db::set_config_val(*conn, KEY_SESSION, desktop_session);
      (void)db::set_config_val(*conn, KEY_REFRESH, desktop_refresh);
      session = std::move(desktop_session);
      refresh = std::move(desktop_refresh);
    }
  }
  if (url.empty() || anon.empty()) return Error("Supabase URL or Anon Key is missing in configuration.");
  if (!fenlatch_core::auth::is_token_expired_or_near_at(session, now)) {
    (void)db::set_config_val(*conn, KEY_STATUS, "active");
    return session;
  }
  if (refresh.empty()) {
    (void)db::set_config_val(*conn, KEY_STATUS, "expired");
    return Error("Session token is expired and no refresh token is stored.");
  }
  return NeedRefresh{std::move(url), std::move(anon), std::move(refresh)};
}

void wipe_tokens() {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return;
  for (const char* key : {KEY_SESSION, KEY_REFRESH, KEY_DESKTOP_SESSION, KEY_DESKTOP_REFRESH}) {
    (void)db::set_config_val(*conn, key, "");
  }
  (void)db::set_config_val(*conn, KEY_STATUS, "expired");
}

Result<std::string> store_refreshed(const std::string& access, const std::string& refresh) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return Error("Failed to open DB: " + conn.error().message);
  struct Write {
    const char* key;
    const std::string& value;
    const char* failure;
  };
  const Write writes[] = {
      {KEY_SESSION, access, "Failed to save session token: "},
      {KEY_DESKTOP_SESSION, access, "Failed to save tidemark session token: "},
      {KEY_REFRESH, refresh, "Failed to save refresh token: "},
      {KEY_DESKTOP_REFRESH, refresh, "Failed to save tidemark refresh token: "},
  };
  for (const auto& w : writes) {
    if (auto st = db::set_config_val(*conn, w.key, w.value); !st) return Error(w.failure + st.error().message);
  }
  (void)db::set_config_val(*conn, KEY_STATUS, "active");
  return access;
}

bool is_rejection(long status, const std::string& body) {
  return status == 400 || body.find("refresh_token_already_used") != std::string::npos ||
         body.find("invalid_grant") != std::string::npos;
}

asio::awaitable<Result<std::string>> refresh_tokens(NeedRefresh need, std::chrono::milliseconds time_limit) {
  AUTH_LOG.info("[Auth Utils] Session token expired or expiring soon. Attempting silent token refresh...");
  http::ClientOptions client_options;
  client_options.time_limit = time_limit;
  auto client = http::HttpClient::create(client_options);
  if (!client) co_return Error("Failed to build HTTP client: " + client.error().message);

  http::Request request;
  request.method = "POST";
  request.url = need.url + "/auth/v1/token?grant_type=refresh_token";
  request.headers = {{"apikey", need.anon_key}, {"Content-Type", "application/json"}};
  request.body = nlohmann::json{{"refresh_token", need.refresh_token}}.dump();
  auto answer = co_await (*client)->send(std::move(request));
  if (!answer) co_return Error("Token refresh request failed: " + answer.error().message);

  const long status = answer->status;
  if (status < 200 || status > 299) {
    if (is_rejection(status, answer->body)) {
      AUTH_LOG.info(
          "[Auth Utils] Token refresh failed with bad credentials. Wiping stale tokens from SQLite config "
          "database...");
      auto wipe = [] { wipe_tokens(); };
      co_await fenlatch_core::runtime::run_blocking(std::move(wipe));
    }
    co_return Error("Supabase token refresh failed (status " + http::status_text(status) + "): " + answer->body);
  }

  nlohmann::json body;
  std::string parse_failure;
  try {
    body = nlohmann::json::parse(answer->body);
  } catch (const std::exception& e) {
    parse_failure = e.what();
  }
  if (!parse_failure.empty()) co_return Error("Failed to parse response JSON: " + parse_failure);
  const auto access = body.is_object() ? body.find("access_token") : body.end();
  if (!body.is_object() || access == body.end() || !access->is_string()) {
    co_return Error("Missing access_token in response");
  }
  const auto refresh = body.find("refresh_token");
  if (refresh == body.end() || !refresh->is_string()) co_return Error("Missing refresh_token in response");

  auto store = [a = access->get<std::string>(), r = refresh->get<std::string>()] { return store_refreshed(a, r); };
  auto stored = co_await fenlatch_core::runtime::run_blocking(std::move(store));
  if (stored) AUTH_LOG.info("[Auth Utils] Token refresh succeeded.");
  co_return stored;
}

}  // namespace

asio::awaitable<Result<std::string>> get_valid_access_token() {
  AccessTokenOptions options;
  co_return co_await get_valid_access_token(std::move(options));
}

asio::awaitable<Result<std::string>> get_valid_access_token(AccessTokenOptions options) {
  auto lock = co_await refresh_mutex().lock();
  const std::uint64_t now = options.now_unix ? options.now_unix() : system_now();
  auto read = [now] { return plan_from_store(now); };
  Plan plan = co_await fenlatch_core::runtime::run_blocking(std::move(read));
  if (auto* err = std::get_if<Error>(&plan)) co_return std::move(*err);
  if (auto* token = std::get_if<std::string>(&plan)) co_return std::move(*token);
  auto need = std::get<NeedRefresh>(std::move(plan));
  co_return co_await refresh_tokens(std::move(need), options.refresh_time_limit);
}

}  // namespace snapwright::auth
