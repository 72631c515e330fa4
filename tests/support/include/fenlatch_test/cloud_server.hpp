#pragma once
// An in-process stand-in for the cloud backend: a small HTTP server on
// 127.0.0.1 (port chosen by the system) that answers the data interface
// under "/rest/v1/" from tables held as JSON arrays, server functions under
// "/rest/v1/rpc/<name>" and the token endpoint under "/auth/v1/token" with
// scripted answers, can be told to fail or stall, and records every request.
//
//   fenlatch_test::CloudServer cloud;
//   cloud.set_table("backup_nodes", R"([{"id":"n1","tenant_id":"t1"}])"_json);
//   ... point the code under test at cloud.base_url() ...
//   EXPECT_EQ(cloud.requests_to("/rest/v1/backup_nodes").size(), 1u);
//
// Reads: "select=a,b" (or "*"), filters "<col>=eq.<v>", "neq.", "is.null",
// "in.(a,"b,c")", "order=<col>[.asc|.desc]" and "limit=<n>". PATCH merges the
// JSON object body into the matching rows; POST appends an object or an
// array of objects, giving rows without "id" one. Both answer with the rows
// when "Prefer: return=representation" is sent, else with no body ("Prefer:
// return=minimal" or nothing): 204 for PATCH, 201 for POST.

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenlatch_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  // The query exactly as sent (still percent-encoded), without the "?".
  std::string raw_query;
  // The query's parameters in order, decoded.
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body parsed as JSON; null when empty or not JSON.
  nlohmann::json json;

  // A header's value by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
  // The first decoded parameter of that name.
  std::optional<std::string> param(std::string_view name) const;
};

// A scripted misbehaviour for requests that match `method` (empty: any) and
// `path` (exact). The request first waits `delay` (cut short when the server
// stops), then is answered with `status` and `body` when status is not 0, or
// normally. Applies to the next `times` matching requests (-1: all).
struct Fault {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;
  std::chrono::milliseconds delay{0};
  int times = -1;
};

class CloudServer {
 public:
  CloudServer();
  ~CloudServer();
  CloudServer(const CloudServer&) = delete;
  CloudServer& operator=(const CloudServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Closes the listening socket; later requests find the port closed.
  void stop();

  void set_table(const std::string& name, nlohmann::json rows);
  // The table's rows now (an empty array when unknown).
  nlohmann::json table(const std::string& name) const;
  // POST /rest/v1/rpc/<name> answers `status` with `body` (404 when unset).
  void set_rpc(const std::string& name, int status, nlohmann::json body);
  // POST /auth/v1/token?grant_type=refresh_token answers `status` with `body`
  // (400 {"error":"invalid_grant"} when unset).
  void set_token_response(int status, nlohmann::json body);

  void add_fault(Fault fault);
  void clear_faults();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fenlatch_test
