#pragma once
// The cloud backend's data interface (PostgREST under "/rest/v1/"): the
// client record, the request headers, the filter builders and the read
// helper. Writes that must survive an outage go through supabase_queue.hpp.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/http.hpp"
#include "fenlatch_core/result.hpp"

namespace fenlatch_core::supabase {

class PostgrestClient {
 public:
  // Copies both texts; every trailing "/" of the base URL is removed. The
  // HTTP client is the program's shared one.
  static PostgrestClient with_client(http::SharedHttpClient client, std::string_view base_url,
                                     std::string_view anon_key);

  // "apikey" = the anon key, then "Authorization" = "Bearer <token>", with
  // the anon key standing in for an empty token. A value holding a control
  // character other than tab is left out.
  http::Headers headers(std::string_view access_token) const;
  // The same with the token exactly as given, an empty one too: requests
  // that create rows on the agent's behalf never fall back to the anon key.
  http::Headers headers_with_own_token(std::string_view access_token) const;

  // "<base>/rest/v1/<table>", and with "?<query>" (the "?" always present).
  std::string table_url(std::string_view table) const;
  std::string table_url(std::string_view table, std::string_view query) const;
  // "<base>/rest/v1/rpc/<function>"
  std::string rpc_url(std::string_view function) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& anon_key() const { return anon_key_; }
  const http::SharedHttpClient& http() const { return http_; }

 private:
  http::SharedHttpClient http_;
  std::string base_url_;
  std::string anon_key_;
};

// Query building. Every value goes through here, percent-encoded, so that no
// "&", "=", "," or other character in an id taken from a token, a command or
// a setting can add a condition or change which rows a request touches.

// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~
std::string encode_query_value(std::string_view value);
// "<name>=<value>", both encoded.
std::string query_param(std::string_view name, std::string_view value);
// "<column>=eq.<value>", e.g. eq_filter("id", run_id).
std::string eq_filter(std::string_view column, std::string_view value);
// "<column>=in.(<v1>,<v2>,...)". An element holding a character that the
// list syntax gives a meaning (",", "(", ")", '"', "\", blanks at its ends)
// is double-quoted with "\" escapes, so it stays one element.
std::string in_filter(std::string_view column, const std::vector<std::string>& values);

// GET "<base>/rest/v1/<table>?<query>" with the headers and
// "Accept: application/json". The parsed JSON body on a 2xx answer; every
// other answer is an error ("Supabase <table> get error: <status>", the
// status in Error::code), as are a transport failure ("GET <table> failed:
// ...") and a body that is not JSON ("Failed to parse <table> response:
// ..."). Nothing is logged, queued or retried.
asio::awaitable<Result<nlohmann::json>> postgrest_get(http::SharedHttpClient client, std::string base_url,
                                                      std::string anon_key, std::string access_token,
                                                      std::string table, std::string query);

// POST "<base>/rest/v1/rpc/<function>" with the headers, "Content-Type:
// application/json" and the arguments as compact JSON. The parsed answer on
// a 2xx status; errors: "RPC <function> failed: <transport error>",
// "Supabase RPC <function> error: <status and reason>" (the status in
// Error::code; the body is not read) and "Failed to parse RPC <function>
// response: ...". The HTTP client's time limit bounds it; nothing is
// logged, queued or retried.
asio::awaitable<Result<nlohmann::json>> postgrest_rpc(http::SharedHttpClient client, std::string base_url,
                                                      std::string anon_key, std::string access_token,
                                                      std::string function, nlohmann::json arguments);

}  // namespace fenlatch_core::supabase
