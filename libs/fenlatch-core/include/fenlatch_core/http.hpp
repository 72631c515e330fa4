#pragma once
// The program's one HTTP client (libcurl): TLS against the system's trusted
// roots, a DNS and TLS-session cache shared by all requests, connections
// kept for reuse, and a total time limit on every request so that a hung
// peer cannot hold a job or an agent for ever. Requests block, so tasks use
// `send`, which runs them on the runtime's blocking pool.

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::http {

// Header name and value pairs, sent in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as the request body when present (also an empty one).
  std::optional<std::string> body;
  // When set, the answer's body is handed to it piece by piece as it
  // arrives (on the thread that performs the request) instead of being kept
  // in the Response, so that a large body never sits in memory. A false
  // return ends the transfer, and the request fails.
  std::function<bool(std::string_view)> body_sink;
};

struct Response {
  long status = 0;
  std::string body;
};

inline constexpr std::chrono::milliseconds DEFAULT_TIME_LIMIT{60'000};

struct ClientOptions {
  // Connection, request and the whole answer together.
  std::chrono::milliseconds time_limit = DEFAULT_TIME_LIMIT;
  // Refuses every address but "https://" ones (no plain-text fallback).
  bool https_only = false;
  // When not 0, an answer whose body would exceed this many bytes is cut off
  // and the request fails, so that a peer cannot fill the memory.
  std::size_t max_body_bytes = 0;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any answer with a status is a Response, whatever the status; an error is
  // a transport failure (no connection, TLS, time limit) with libcurl's text.
  // Blocks: call it from the blocking pool only.
  Result<Response> perform(const Request& request);
  // perform() on the blocking pool, resuming on the caller's executor.
  asio::awaitable<Result<Response>> send(Request request);

  std::chrono::milliseconds time_limit() const { return options_.time_limit; }

 private:
  struct Impl;
  HttpClient(ClientOptions options, std::unique_ptr<Impl> impl);
  ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

using SharedHttpClient = std::shared_ptr<HttpClient>;

// The status with its standard reason phrase, "401 Unauthorized", or with
// "<unknown status code>" when the code has none.
std::string status_text(long status);

}  // namespace fenlatch_core::http
