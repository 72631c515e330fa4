#pragma once
// Cloud writes that must not be lost: a PATCH or POST that fails is logged,
// kept in the local outbox table offline_mutation_queue, and still reported
// to the caller as failed.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/http.hpp"
#include "fenlatch_core/result.hpp"

namespace fenlatch_core::supabase_queue {

// INSERT INTO offline_mutation_queue (method, table_name, filter_query,
// payload) on the Backup database; an absent filter is stored as NULL.
// Blocking (opens the database).
Status enqueue_offline_write(std::string_view method, std::string_view table,
                             std::optional<std::string_view> filter, std::string_view payload);

// PATCH "<base>/rest/v1/<table>?<filter>" with "Prefer: return=minimal".
// The filter comes from supabase::eq_filter and friends. Errors:
// "PATCH <table> failed: <transport error>" or
// "Supabase <table> patch error: <status>" (the status in Error::code).
asio::awaitable<Status> resilient_api_patch(http::SharedHttpClient client, std::string base_url,
                                            std::string anon_key, std::string access_token, std::string table,
                                            std::string filter, nlohmann::json body);

// POST "<base>/rest/v1/<table>" with "Prefer: return=minimal". Errors:
// "POST <table> failed: ..." or "Supabase <table> insert error: <status>".
asio::awaitable<Status> resilient_api_insert(http::SharedHttpClient client, std::string base_url,
                                             std::string anon_key, std::string access_token, std::string table,
                                             nlohmann::json body);

}  // namespace fenlatch_core::supabase_queue
