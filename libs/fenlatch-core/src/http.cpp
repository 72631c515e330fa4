#include "fenlatch_core/http.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "fenlatch_core/runtime.hpp"

namespace fenlatch_core::http {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;  // 0: none
  const std::function<bool(std::string_view)>* pieces = nullptr;  // instead of `body`
  std::size_t received = 0;
  bool overflowed = false;
  bool refused = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * nmemb;
  if (sink->limit != 0 && sink->received + n > sink->limit) {
    sink->overflowed = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->received += n;
  if (sink->pieces != nullptr) {
    if (!(*sink->pieces)(std::string_view(data, n))) {
      sink->refused = true;
      return 0;
    }
    return n;
  }
  sink->body->append(data, n);
  return n;
}

// A header line may not carry a line break or other control byte (tab
// aside): it would end the header early and smuggle another one in.
bool header_value_ok(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Idle easy handles kept for their open connections; a few suffice since
// each one only holds the connections of the requests it served.
constexpr std::size_t MAX_IDLE_HANDLES = 16;

}  // namespace

// libcurl's shared connection cache is not safe across threads, and requests
// run on many pool threads at once; so the share handle carries only the DNS
// and TLS-session caches, and connections are reused by handing finished
// easy handles (which keep theirs) to the next request.
struct HttpClient::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard g(idle_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Clears every option but keeps the handle's live connections.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard g(idle_mu);
      if (idle.size() < MAX_IDLE_HANDLES) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<Impl> impl)
    : options_(options), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  global_init_once();
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (impl->share == nullptr) return Error("cannot create the HTTP client's shared cache");
  const bool ok = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
                  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
                  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
                  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return Error("cannot configure the HTTP client's shared cache");
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(impl)));
}

Result<Response> HttpClient::perform(const Request& request) {
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [name, value] : request.headers) {
    if (!header_value_ok(name) || !header_value_ok(value) || name.find(':') != std::string::npos) {
      return Error("invalid HTTP header " + name);
    }
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) return Error("out of memory building HTTP headers");
    header_list.release();
    header_list.reset(grown);
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (curl_slist* grown = curl_slist_append(header_list.get(), "Expect:")) {
    header_list.release();
    header_list.reset(grown);
  }

  CURL* h = impl_->acquire();
  if (h == nullptr) return Error("cannot create an HTTP request handle");
  Response response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink{&response.body, options_.max_body_bytes};
  if (request.body_sink) sink.pieces = &request.body_sink;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only the web protocols, whatever a configured address names.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.https_only ? "https" : "http,https");
  if (options_.max_body_bytes != 0) {
    // Refused up front when the server announces a larger body.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.time_limit.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame's buffers.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  impl_->release(h);

  if (sink.overflowed || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error("response body larger than " + std::to_string(options_.max_body_bytes) + " bytes");
  }
  if (sink.refused) return Error("the response body could not be stored");
  if (rc != CURLE_OK) {
    return Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  response.status = status;
  return response;
}

asio::awaitable<Result<Response>> HttpClient::send(Request request) {
  // Named before the co_await: see run_blocking.
  auto work = [self = shared_from_this(), request = std::move(request)]() { return self->perform(request); };
  co_return co_await runtime::run_blocking(std::move(work));
}

std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Content Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Content"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 425: phrase = "Too Early"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return std::to_string(status) + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

}  // namespace fenlatch_core::http
