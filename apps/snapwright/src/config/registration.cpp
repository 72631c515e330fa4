#include "config/registration.hpp"

#include <nlohmann/json.hpp>

#include "fenlatch_core/supabase.hpp"

namespace snapwright::config {

namespace {

using nlohmann::json;
namespace http = fenlatch_core::http;

// POST with "return=representation"; the created row's id when the answer
// is a 2xx array whose first element holds a string "id".
asio::awaitable<std::optional<std::string>> create_row(http::SharedHttpClient client, const HostIdentity& identity,
                                                       const std::string& access_token, const std::string& table,
                                                       const json& row) {
  const auto pg = fenlatch_core::supabase::PostgrestClient::with_client(client, identity.supabase_url,
                                                                        identity.supabase_anon_key);
  http::Request req;
  req.method = "POST";
  req.url = pg.table_url(table);
  req.headers = pg.headers_with_own_token(access_token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Prefer", "return=representation");
  // A source path need not be valid UTF-8 (restic backs it up as it is);
  // JSON cannot carry such bytes, so they are sent as replacement characters.
  req.body = row.dump(-1, ' ', false, json::error_handler_t::replace);
  auto resp = co_await client->send(std::move(req));
  if (!resp || resp->status < 200 || resp->status > 299) co_return std::nullopt;
  const json body = json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_array() || body.empty() || !body.front().is_object()) co_return std::nullopt;
  const auto id = body.front().find("id");
  if (id == body.front().end() || !id->is_string()) co_return std::nullopt;
  co_return id->get<std::string>();
}

}  // namespace

asio::awaitable<std::optional<std::string>> create_default_backup_job(http::SharedHttpClient client,
                                                                      HostIdentity identity,
                                                                      std::string access_token,
                                                                      std::string tenant_id,
                                                                      std::vector<std::string> source_paths,
                                                                      std::string bucket_id) {
  json row = json::object();
  row["tenant_id"] = tenant_id;
  row["node_id"] = identity.node_id;
  row["display_name"] = DEFAULT_JOB_NAME;
  row["engine"] = "restic";
  row["source_paths"] = source_paths;
  row["exclude_patterns"] = json::array();
  row["destination_bucket_id"] = bucket_id;
  row["schedule"] = json::object({{"type", "manual"}});
  row["retention"] = json::object({{"keep_last", 1}});
  row["status"] = "active";
  const std::string table = "backup_jobs";
  auto call = create_row(std::move(client), identity, access_token, table, row);
  co_return co_await std::move(call);
}

asio::awaitable<std::optional<std::string>> register_job_run(http::SharedHttpClient client, HostIdentity identity,
                                                             std::string access_token, std::string job_id,
                                                             std::string tenant_id) {
  json row = json::object();
  row["job_id"] = job_id;
  row["tenant_id"] = tenant_id;
  row["node_id"] = identity.node_id;
  row["status"] = "running";
  row["engine"] = "restic";
  row["started_at"] = format_epoch_utc_timestamp(now_unix_seconds());
  const std::string table = "backup_job_runs";
  auto call = create_row(std::move(client), identity, access_token, table, row);
  co_return co_await std::move(call);
}

}  // namespace snapwright::config
