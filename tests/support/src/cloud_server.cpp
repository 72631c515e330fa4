#include "fenlatch_test/cloud_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

namespace {

using json = nlohmann::json;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Query-string decoding as the real backend does it: "%XX" and "+" for a blank.
std::string decode_component(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (auto byte = s[i] == '%' ? fenlatch_core::crypto::decode_hex(s.substr(i + 1, 2)) : std::nullopt;
               byte && byte->size() == 1) {
      out.push_back(static_cast<char>(byte->front()));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    if (!part.empty()) {
      const auto eq = part.find('=');
      out.emplace_back(decode_component(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode_component(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// The elements of "(a,"b,c",d)"; nothing when the list is malformed.
std::optional<std::vector<std::string>> parse_in_list(std::string_view s) {
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t i = 0;
  for (;;) {
    std::string item;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item.push_back(s[i++]);
      }
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') item.push_back(s[i++]);
    }
    out.push_back(std::move(item));
    if (i >= s.size()) break;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
  return out;
}

// A column's value as the filter compares it; nothing for null or missing.
std::optional<std::string> cell_text(const json& row, const std::string& col) {
  auto it = row.find(col);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

struct Answer {
  int status;
  std::string body;  // JSON text, or empty
};

Answer pg_error(int status, const std::string& code, const std::string& message) {
  return {status, json{{"code", code}, {"message", message}, {"details", nullptr}, {"hint", nullptr}}.dump()};
}

const std::vector<std::string> kReserved = {"select", "order", "limit", "offset"};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct CloudServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, json> tables;
  std::map<std::string, std::pair<int, json>> rpcs;
  std::optional<std::pair<int, json>> token_response;
  std::vector<Fault> faults;
  std::vector<RecordedRequest> log;
  unsigned next_id = 1;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    const auto q = req.target.find('?');
    rec.raw_query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    rec.params = parse_query(rec.raw_query);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    rec.body = req.body;
    rec.json = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (rec.json.is_discarded()) rec.json = nullptr;

    std::optional<Fault> fault;
    {
      std::lock_guard g(mu);
      log.push_back(rec);
      for (auto& f : faults) {
        if (f.times == 0 || f.path != rec.path || (!f.method.empty() && f.method != rec.method)) continue;
        if (f.times > 0) --f.times;
        fault = f;
        break;
      }
    }
    if (fault && fault->delay.count() > 0) {
      std::unique_lock lk(mu);
      stop_cv.wait_for(lk, fault->delay, [this] { return stopping; });
    }
    Answer a = (fault && fault->status != 0) ? Answer{fault->status, fault->body} : route(rec);
    res.status = a.status;
    if (!a.body.empty()) res.set_content(a.body, "application/json");
  }

  Answer route(const RecordedRequest& r) {
    static const std::string rest = "/rest/v1/", rpc = "/rest/v1/rpc/";
    std::lock_guard g(mu);
    if (r.path.rfind(rpc, 0) == 0) {
      if (r.method != "POST") return pg_error(405, "PGRST101", "Only POST is allowed for functions");
      auto it = rpcs.find(r.path.substr(rpc.size()));
      if (it == rpcs.end()) return pg_error(404, "PGRST202", "Could not find the function " + r.path);
      return {it->second.first, it->second.second.dump()};
    }
    if (r.path == "/auth/v1/token" && r.method == "POST") {
      if (r.param("grant_type") != "refresh_token") return {400, R"({"error":"unsupported_grant_type"})"};
      if (!token_response) return {400, R"({"error":"invalid_grant"})"};
      return {token_response->first, token_response->second.dump()};
    }
    if (r.path.rfind(rest, 0) == 0) {
      const std::string name = r.path.substr(rest.size());
      auto it = tables.find(name);
      if (it == tables.end()) return pg_error(404, "42P01", "relation \"public." + name + "\" does not exist");
      if (r.method == "GET") return select(it->second, r);
      if (r.method == "PATCH") return patch(it->second, r);
      if (r.method == "POST") return insert(name, it->second, r);
      return pg_error(405, "PGRST117", "Unsupported HTTP method");
    }
    return {404, ""};
  }

  // Which rows the request's filters keep; an error answer for a filter
  // this server (or the real backend) would not understand.
  std::variant<std::vector<std::size_t>, Answer> match(const json& rows, const RecordedRequest& r) {
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < rows.size(); ++i) keep.push_back(i);
    for (const auto& [col, expr] : r.params) {
      if (std::find(kReserved.begin(), kReserved.end(), col) != kReserved.end()) continue;
      const auto dot = expr.find('.');
      if (dot == std::string::npos) return pg_error(400, "PGRST100", "failed to parse filter (" + expr + ")");
      const std::string op = expr.substr(0, dot), arg = expr.substr(dot + 1);
      std::optional<std::vector<std::string>> list;
      if (op == "in") {
        list = parse_in_list(arg);
        if (!list) return pg_error(400, "PGRST100", "failed to parse filter (" + expr + ")");
      } else if (op != "eq" && op != "neq" && op != "is") {
        return pg_error(400, "PGRST100", "unsupported operator " + op);
      }
      std::vector<std::size_t> next;
      for (std::size_t i : keep) {
        const auto v = cell_text(rows[i], col);
        bool ok = false;
        if (op == "eq") ok = v == arg;
        if (op == "neq") ok = v && *v != arg;
        if (op == "is") ok = arg == "null" ? !v : v == arg;
        if (op == "in") ok = v && std::find(list->begin(), list->end(), *v) != list->end();
        if (ok) next.push_back(i);
      }
      keep = std::move(next);
    }
    return keep;
  }

  Answer select(const json& rows, const RecordedRequest& r) {
    auto m = match(rows, r);
    if (auto* err = std::get_if<Answer>(&m)) return *err;
    json out = json::array();
    for (std::size_t i : std::get<0>(m)) out.push_back(rows[i]);

    if (auto order = r.param("order")) {
      std::vector<std::pair<std::string, bool>> keys;  // column, descending
      std::string_view rest = *order;
      while (!rest.empty()) {
        std::string term(rest.substr(0, rest.find(',')));
        rest.remove_prefix(std::min(rest.size(), term.size() + 1));
        bool desc = false;
        if (term.size() > 5 && term.ends_with(".desc")) {
          desc = true;
          term.resize(term.size() - 5);
        } else if (term.size() > 4 && term.ends_with(".asc")) {
          term.resize(term.size() - 4);
        }
        keys.emplace_back(term, desc);
      }
      std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) {
        for (const auto& [col, desc] : keys) {
          const json va = a.value(col, json()), vb = b.value(col, json());
          if (va == vb) continue;
          return desc ? vb < va : va < vb;
        }
        return false;
      });
    }
    const auto offset = r.param("offset") ? std::stoul(*r.param("offset")) : 0ul;
    const auto limit = r.param("limit") ? std::stoul(*r.param("limit")) : out.size();
    json page = json::array();
    for (std::size_t i = offset; i < out.size() && page.size() < limit; ++i) page.push_back(out[i]);

    const std::string sel = r.param("select").value_or("*");
    if (sel != "*") {
      std::vector<std::string> cols;
      std::string_view rest = sel;
      while (!rest.empty()) {
        std::string c(rest.substr(0, rest.find(',')));
        rest.remove_prefix(std::min(rest.size(), c.size() + 1));
        cols.push_back(c);
      }
      for (auto& row : page) {
        json picked = json::object();
        for (const auto& c : cols) picked[c] = row.value(c, json());
        row = std::move(picked);
      }
    }
    return {200, page.dump()};
  }

  static bool wants_rows(const RecordedRequest& r) {
    const auto prefer = r.header("Prefer");
    return prefer && prefer->find("return=representation") != std::string::npos;
  }

  Answer patch(json& rows, const RecordedRequest& r) {
    if (!r.json.is_object()) return pg_error(400, "PGRST102", "Empty or invalid json");
    auto m = match(rows, r);
    if (auto* err = std::get_if<Answer>(&m)) return *err;
    json changed = json::array();
    for (std::size_t i : std::get<0>(m)) {
      rows[i].update(r.json);
      changed.push_back(rows[i]);
    }
    return wants_rows(r) ? Answer{200, changed.dump()} : Answer{204, ""};
  }

  Answer insert(const std::string& name, json& rows, const RecordedRequest& r) {
    json added = r.json.is_array() ? r.json : json::array({r.json});
    for (auto& row : added) {
      if (!row.is_object()) return pg_error(400, "PGRST102", "Empty or invalid json");
      if (!row.contains("id")) row["id"] = name + "-" + std::to_string(next_id++);
      rows.push_back(row);
    }
    return wants_rows(r) ? Answer{201, added.dump()} : Answer{201, ""};
  }
};

CloudServer::CloudServer() : impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->server;
  // One request per connection: a kept-alive connection would hold its
  // worker, and stop(), for up to the keep-alive time.
  svr.set_keep_alive_max_count(1);
  svr.set_tcp_nodelay(true);
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Patch(".*", handler);
  svr.Put(".*", handler);
  svr.Delete(".*", handler);
  // The library listens with a backlog of 5; bursts of parallel clients
  // would wait a second for a SYN retry. Widen it once the socket listens.
  int listen_fd = -1;
  svr.set_socket_options([&listen_fd](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });
  impl_->port = svr.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("cloud test server: cannot bind 127.0.0.1");
  if (listen_fd >= 0) ::listen(listen_fd, 512);
  impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  wait_until([&svr] { return svr.is_running(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

CloudServer::~CloudServer() { stop(); }

void CloudServer::stop() {
  {
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int CloudServer::port() const { return impl_->port; }

std::string CloudServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void CloudServer::set_table(const std::string& name, nlohmann::json rows) {
  if (!rows.is_array()) throw std::invalid_argument("a table is a JSON array of rows");
  std::lock_guard g(impl_->mu);
  impl_->tables[name] = std::move(rows);
}

nlohmann::json CloudServer::table(const std::string& name) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->tables.find(name);
  return it == impl_->tables.end() ? json::array() : it->second;
}

void CloudServer::set_rpc(const std::string& name, int status, nlohmann::json body) {
  std::lock_guard g(impl_->mu);
  impl_->rpcs[name] = {status, std::move(body)};
}

void CloudServer::set_token_response(int status, nlohmann::json body) {
  std::lock_guard g(impl_->mu);
  impl_->token_response = std::make_pair(status, std::move(body));
}

void CloudServer::add_fault(Fault fault) {
  std::lock_guard g(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void CloudServer::clear_faults() {
  std::lock_guard g(impl_->mu);
  impl_->faults.clear();
}

std::vector<RecordedRequest> CloudServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> CloudServer::requests_to(std::string_view path) const {
  std::lock_guard g(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void CloudServer::clear_requests() {
  std::lock_guard g(impl_->mu);
  impl_->log.clear();
}

}  // namespace fenlatch_test
