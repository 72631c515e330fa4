#include "fenlatch_core/supabase.hpp"

namespace fenlatch_core::supabase {

namespace {

bool has_control_char(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool needs_list_quotes(std::string_view v) {
  if (v.empty()) return true;
  if (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t') return true;
  return v.find_first_of(",()\"\\") != std::string_view::npos;
}

}  // namespace

PostgrestClient PostgrestClient::with_client(http::SharedHttpClient client, std::string_view base_url,
                                             std::string_view anon_key) {
  PostgrestClient c;
  c.http_ = std::move(client);
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  c.base_url_ = std::string(base_url);
  c.anon_key_ = std::string(anon_key);
  return c;
}

http::Headers PostgrestClient::headers(std::string_view access_token) const {
  return headers_with_own_token(access_token.empty() ? std::string_view(anon_key_) : access_token);
}

http::Headers PostgrestClient::headers_with_own_token(std::string_view access_token) const {
  http::Headers out;
  auto add = [&out](const char* name, std::string value) {
    if (!has_control_char(value)) out.emplace_back(name, std::move(value));
  };
  add("apikey", anon_key_);
  add("Authorization", "Bearer " + std::string(access_token));
  return out;
}

std::string PostgrestClient::table_url(std::string_view table) const {
  return base_url_ + "/rest/v1/" + std::string(table);
}

std::string PostgrestClient::table_url(std::string_view table, std::string_view query) const {
  return table_url(table) + "?" + std::string(query);
}

std::string PostgrestClient::rpc_url(std::string_view function) const {
  return base_url_ + "/rest/v1/rpc/" + std::string(function);
}

std::string encode_query_value(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

std::string query_param(std::string_view name, std::string_view value) {
  return encode_query_value(name) + "=" + encode_query_value(value);
}

std::string eq_filter(std::string_view column, std::string_view value) {
  return query_param(column, "eq." + std::string(value));
}

std::string in_filter(std::string_view column, const std::vector<std::string>& values) {
  std::string list = "in.(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) list.push_back(',');
    const std::string& v = values[i];
    if (!needs_list_quotes(v)) {
      list += v;
      continue;
    }
    list.push_back('"');
    for (char c : v) {
      if (c == '"' || c == '\\') list.push_back('\\');
      list.push_back(c);
    }
    list.push_back('"');
  }
  list.push_back(')');
  return query_param(column, list);
}

asio::awaitable<Result<nlohmann::json>> postgrest_get(http::SharedHttpClient client, std::string base_url,
                                                      std::string anon_key, std::string access_token,
                                                      std::string table, std::string query) {
  const auto pg = PostgrestClient::with_client(std::move(client), base_url, anon_key);
  http::Request req;
  req.method = "GET";
  req.url = pg.table_url(table, query);
  req.headers = pg.headers(access_token);
  req.headers.emplace_back("Accept", "application/json");

  auto resp = co_await pg.http()->send(std::move(req));
  if (!resp) co_return Error("GET " + table + " failed: " + resp.error().message);
  // An error answer carries an error object, not rows; handing it on as a
  // result would let a caller read it as data.
  if (resp->status < 200 || resp->status > 299) {
    co_return Error("Supabase " + table + " get error: " + http::status_text(resp->status),
                    static_cast<int>(resp->status));
  }
  try {
    co_return nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    co_return Error("Failed to parse " + table + " response: " + e.what());
  }
}

asio::awaitable<Result<nlohmann::json>> postgrest_rpc(http::SharedHttpClient client, std::string base_url,
                                                      std::string anon_key, std::string access_token,
                                                      std::string function, nlohmann::json arguments) {
  const auto pg = PostgrestClient::with_client(std::move(client), base_url, anon_key);
  http::Request req;
  req.method = "POST";
  req.url = pg.rpc_url(function);
  req.headers = pg.headers(access_token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = arguments.dump();

  auto resp = co_await pg.http()->send(std::move(req));
  if (!resp) co_return Error("RPC " + function + " failed: " + resp.error().message);
  if (resp->status < 200 || resp->status > 299) {
    co_return Error("Supabase RPC " + function + " error: " + http::status_text(resp->status),
                    static_cast<int>(resp->status));
  }
  try {
    co_return nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    co_return Error("Failed to parse RPC " + function + " response: " + e.what());
  }
}

}  // namespace fenlatch_core::supabase
