#include "fenlatch_core/supabase_queue.hpp"

#include <spdlog/spdlog.h>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/supabase.hpp"

namespace fenlatch_core::supabase_queue {

namespace {

// Compact, keys in sorted order; text that is not valid UTF-8 is replaced
// rather than making the write throw.
std::string compact_json(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct WriteKind {
  const char* method;      // "PATCH" / "POST"
  const char* error_verb;  // "patch" / "insert"
};

// One write with "return=minimal": any 2xx is success and the body is not
// read. On failure the write goes to the outbox and the failure is returned.
asio::awaitable<Status> resilient_write(const WriteKind& kind, http::SharedHttpClient client,
                                        const std::string& base_url, const std::string& anon_key,
                                        const std::string& access_token, const std::string& table,
                                        std::optional<std::string> filter, const nlohmann::json& body) {
  const auto pg = supabase::PostgrestClient::with_client(std::move(client), base_url, anon_key);
  const std::string payload = compact_json(body);

  http::Request req;
  req.method = kind.method;
  req.url = filter ? pg.table_url(table, *filter) : pg.table_url(table);
  req.headers = pg.headers(access_token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Prefer", "return=minimal");
  req.body = payload;

  auto resp = co_await pg.http()->send(std::move(req));
  Error failure;
  if (!resp) {
    failure = Error(std::string(kind.method) + " " + table + " failed: " + resp.error().message);
  } else if (resp->status < 200 || resp->status > 299) {
    failure = Error("Supabase " + table + " " + kind.error_verb + " error: " + http::status_text(resp->status),
                    static_cast<int>(resp->status));
  } else {
    co_return Status{};
  }

  if (filter) {
    spdlog::warn("[Resilient API] PATCH to '{}' (filter: '{}') failed: {}. Enqueuing offline.", table, *filter,
                 failure.message);
  } else {
    spdlog::warn("[Resilient API] INSERT to '{}' failed: {}. Enqueuing offline.", table, failure.message);
  }
  const std::string method = kind.method;
  Status queued = co_await runtime::run_blocking([&method, &table, &filter, &payload] {
    return enqueue_offline_write(method, table, filter ? std::optional<std::string_view>(*filter) : std::nullopt,
                                 payload);
  });
  if (!queued) spdlog::error("[Resilient API] Failed to enqueue write: {}", queued.error().message);
  co_return failure;
}

}  // namespace

Status enqueue_offline_write(std::string_view method, std::string_view table, std::optional<std::string_view> filter,
                             std::string_view payload) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return conn.error();
  auto stmt = conn->prepare(
      "INSERT INTO offline_mutation_queue (method, table_name, filter_query, payload) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind_text(1, method); !st) return st;
  if (auto st = stmt->bind_text(2, table); !st) return st;
  if (auto st = filter ? stmt->bind_text(3, *filter) : stmt->bind_null(3); !st) return st;
  if (auto st = stmt->bind_text(4, payload); !st) return st;
  return stmt->run();
}

asio::awaitable<Status> resilient_api_patch(http::SharedHttpClient client, std::string base_url,
                                            std::string anon_key, std::string access_token, std::string table,
                                            std::string filter, nlohmann::json body) {
  static constexpr WriteKind kind{"PATCH", "patch"};
  co_return co_await resilient_write(kind, std::move(client), base_url, anon_key, access_token, table,
                                     std::move(filter), body);
}

asio::awaitable<Status> resilient_api_insert(http::SharedHttpClient client, std::string base_url,
                                             std::string anon_key, std::string access_token, std::string table,
                                             nlohmann::json body) {
  static constexpr WriteKind kind{"POST", "insert"};
  co_return co_await resilient_write(kind, std::move(client), base_url, anon_key, access_token, table,
                                     std::nullopt, body);
}

}  // namespace fenlatch_core::supabase_queue
