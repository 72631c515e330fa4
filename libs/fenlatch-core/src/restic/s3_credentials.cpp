#include "fenlatch_core/restic/s3_credentials.hpp"

#include <spdlog/spdlog.h>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/http.hpp"
#include "fenlatch_core/json_values.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::restic::s3 {

namespace {

using nlohmann::json;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct CloudSettings {
  std::string base_url;
  std::string anon_key;
  std::string access_token;
};

// "supabase_url", "supabase_anon_key", then the session token; the first
// one missing ends the reading.
std::optional<CloudSettings> read_cloud_settings() {
  auto url = db::load_config_val("supabase_url");
  if (!url) return std::nullopt;
  auto anon = db::load_config_val("supabase_anon_key");
  if (!anon) return std::nullopt;
  auto token = db::load_config_val("tidemark_session_token");
  if (!token) token = db::load_config_val("session_token");
  if (!token) return std::nullopt;
  return CloudSettings{std::move(*url), std::move(*anon), std::move(*token)};
}

using lenient::first_row;
constexpr auto string_field = lenient::string_member;

class BucketLookup {
 public:
  BucketLookup(http::SharedHttpClient client, CloudSettings settings)
      : client_(std::move(client)), settings_(std::move(settings)) {}

  asio::awaitable<Result<json>> get(std::string table, std::string query) {
    return supabase::postgrest_get(client_, settings_.base_url, settings_.anon_key, settings_.access_token,
                                   std::move(table), std::move(query));
  }

  // The bucket row whose endpoint is one of the six spellings of the host,
  // preferring the one with the bucket's name.
  asio::awaitable<std::optional<std::string>> by_endpoint(const std::string& host, const std::string& bucket) {
    const std::string query =
        supabase::query_param("select", "id,bucket_name") + "&" +
        supabase::in_filter("endpoint_url", {host, host + "/", "https://" + host, "https://" + host + "/",
                                             "http://" + host, "http://" + host + "/"});
    auto rows = co_await get("s3_buckets", query);
    if (!first_row(rows)) co_return std::nullopt;
    for (const auto& row : *rows) {
      if (string_field(row, "bucket_name") == bucket) co_return string_field(row, "id");
    }
    co_return string_field(rows->front(), "id");
  }

  asio::awaitable<std::optional<std::string>> by_bucket_name(const std::string& bucket) {
    auto rows = co_await get("s3_buckets", supabase::query_param("select", "id") + "&" +
                                               supabase::eq_filter("bucket_name", bucket));
    auto row = first_row(rows);
    co_return row ? string_field(*row, "id") : std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> from_newest_snapshot() {
    auto rows = co_await get("backup_snapshots", supabase::query_param("select", "bucket_id") + "&" +
                                                     supabase::query_param("order", "created_at.desc") + "&" +
                                                     supabase::query_param("limit", "1"));
    auto row = first_row(rows);
    co_return row ? string_field(*row, "bucket_id") : std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> from_first_job() {
    auto rows = co_await get("backup_jobs", supabase::query_param("select", "destination_bucket_id") + "&" +
                                                supabase::query_param("limit", "1"));
    auto row = first_row(rows);
    co_return row ? string_field(*row, "destination_bucket_id") : std::nullopt;
  }

  // The first element of get_bucket_credentials' answer.
  asio::awaitable<std::optional<json>> credentials(const std::string& bucket_id) {
    json args{{"bucket_id_param", bucket_id}};
    auto call = supabase::postgrest_rpc(client_, settings_.base_url, settings_.anon_key, settings_.access_token,
                                        "get_bucket_credentials", std::move(args));
    auto body = co_await std::move(call);
    if (const json* row = first_row(body)) co_return *row;
    co_return std::nullopt;
  }

 private:
  http::SharedHttpClient client_;
  CloudSettings settings_;
};

http::SharedHttpClient make_lookup_client() {
  auto limited = http::HttpClient::create({CREDENTIAL_LOOKUP_TIME_LIMIT});
  if (limited) return *limited;
  auto plain = http::HttpClient::create();
  return plain ? *plain : nullptr;
}

// Sets a key from the cloud after decryption; a value that does not
// decrypt never replaces what the command already holds.
asio::awaitable<void> set_decrypted(process::SpawnOptions& command, const json& creds, const char* field,
                                    const char* variable) {
  auto stored = string_field(creds, field);
  if (!stored) co_return;
  auto work = [value = std::move(*stored)]() { return crypto::decrypt_credential(value); };
  std::string plain = co_await runtime::run_blocking(std::move(work));
  if (plain.empty()) {
    spdlog::warn("[Tidemark Context Resolver] {} from the cloud could not be decrypted; {} left as it was", field,
                 variable);
    co_return;
  }
  command.env_overrides[variable] = std::move(plain);
}

void set_plain(process::SpawnOptions& command, const json& creds, const char* field, const char* variable) {
  auto value = string_field(creds, field);
  if (value && !value->empty()) command.env_overrides[variable] = std::move(*value);
}

}  // namespace

std::optional<CloudRepositoryAddress> parse_cloud_repository_address(std::string_view repository) {
  std::string text(utils::trim(repository));
  if (text.empty()) return std::nullopt;
  if (starts_with(text, "http://") || starts_with(text, "https://")) text = "s3:" + text;
  if (!starts_with(text, "s3:")) return std::nullopt;
  const std::string_view rest = std::string_view(text).substr(3);

  std::string_view endpoint, path;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const auto slash = rest.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::nullopt;
    endpoint = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  } else {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    endpoint = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  return CloudRepositoryAddress{std::string(endpoint), std::string(path.substr(0, path.find('/')))};
}

std::string endpoint_host_part(std::string_view endpoint) {
  while (starts_with(endpoint, "https://")) endpoint.remove_prefix(8);
  while (starts_with(endpoint, "http://")) endpoint.remove_prefix(7);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}


asio::awaitable<void> resolve_cloud_credentials_if_needed(process::SpawnOptions& command, std::string repository) {
  const auto address = parse_cloud_repository_address(repository);
  if (!address) co_return;
  auto settings = co_await runtime::run_blocking(&read_cloud_settings);
  if (!settings) co_return;

  const std::string host = endpoint_host_part(address->endpoint);
  spdlog::info("[Tidemark Context Resolver] Resolving S3 credentials endpoint={} bucket={}", address->endpoint,
               address->bucket);
  auto client = make_lookup_client();
  if (!client) co_return;
  BucketLookup lookup(std::move(client), std::move(*settings));

  std::optional<std::string> bucket_id = co_await lookup.by_endpoint(host, address->bucket);
  if (!bucket_id) bucket_id = co_await lookup.by_bucket_name(address->bucket);
  if (!bucket_id) bucket_id = co_await lookup.from_newest_snapshot();
  if (!bucket_id) bucket_id = co_await lookup.from_first_job();
  if (!bucket_id) co_return;

  const auto creds = co_await lookup.credentials(*bucket_id);
  if (!creds) co_return;
  co_await set_decrypted(command, *creds, "access_key_id", "AWS_ACCESS_KEY_ID");
  co_await set_decrypted(command, *creds, "secret_access_key", "AWS_SECRET_ACCESS_KEY");
  set_plain(command, *creds, "region", "AWS_DEFAULT_REGION");
  set_plain(command, *creds, "repository_password", "RESTIC_PASSWORD");
}

}  // namespace fenlatch_core::restic::s3
