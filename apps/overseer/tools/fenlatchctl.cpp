// fenlatchctl: a small operator's client of the running suite, for the
// README's demo: waits for the agents' heartbeats, and starts a backup on the
// backup worker the way the desktop app does (a "start_backup" control
// request with the installation's token), showing its live progress until
// the worker is idle again. The backup counts as done only when the job
// ended completed: every source got its snapshot, no error was reported,
// and the worker that took the job is the one that went idle (one that died
// and was started again is idle too, with nothing done).
//
//   fenlatchctl heartbeats [--timeout SECONDS] ID...
//   fenlatchctl backup --vault PATH [--timeout SECONDS] SOURCE...
//
// The repository password of "backup" comes from FENLATCHCTL_VAULT_PASSWORD
// (never from the command line, where other users could read it). The token
// comes from NATS_AUTH_TOKEN or FENLATCH_SECRET_TOKEN, else from the
// installation's database. Exit status: 0 when everything asked for held,
// 1 when it did not, 2 for a usage error, 3 when the backup worker does not
// take "start_backup".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/proto.hpp"
#include "fenlatch_core/runtime.hpp"
#include "fenlatch_core/security_token.hpp"

namespace {

namespace bus = fenlatch_core::bus;
namespace proto = fenlatch_core::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_BACKUP_COMMAND = 3;
// How long the worker may be away (dead, being started again) while a job
// is followed.
constexpr auto WORKER_AWAY_LIMIT = 20s;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::string suite_token() {
  std::string t = env_or("NATS_AUTH_TOKEN", env_or("FENLATCH_SECRET_TOKEN", ""));
  if (!t.empty()) return t;
  namespace db = fenlatch_core::db;
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  if (!conn) return {};
  auto value = db::get_config_val(*conn, fenlatch_core::utils::SECURITY_TOKEN_KEY);
  return value && value->has_value() ? **value : std::string();
}

// Keeps trying until `deadline`: the suite may still be starting.
asio::awaitable<std::optional<bus::Client>> connect_until(Clock::time_point deadline) {
  const std::string url = env_or("NATS_URL", "nats://127.0.0.1:34222");
  std::string last;
  while (Clock::now() < deadline) {
    // Read afresh: on a first start the watchdog may not have stored it yet.
    bus::ConnectOptions options(url, suite_token());
    auto c = co_await bus::Client::connect(std::move(options));
    if (c) co_return std::move(*c);
    last = c.error().message;
    co_await fenlatch_core::runtime::sleep_for(50ms);
  }
  std::fprintf(stderr, "fenlatchctl: cannot reach the bus at %s: %s\n", url.c_str(), last.c_str());
  co_return std::nullopt;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

asio::awaitable<int> wait_heartbeats(std::vector<std::string> ids, std::chrono::seconds timeout) {
  const auto start = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await connect_until(start + timeout);
  if (!client) co_return EXIT_FAILED;
  auto sub = client->subscribe("heartbeat.*", ex);
  if (!sub) {
    std::fprintf(stderr, "fenlatchctl: %s\n", sub.error().message.c_str());
    co_return EXIT_FAILED;
  }
  std::set<std::string> missing(ids.begin(), ids.end());
  asio::steady_timer limit(ex, start + timeout);
  while (!missing.empty()) {
    using namespace asio::experimental::awaitable_operators;
    auto got = co_await (sub->next() || limit.async_wait(asio::use_awaitable));
    if (got.index() == 1) break;
    auto msg = std::move(std::get<0>(got));
    if (!msg) break;
    const std::string id(msg->subject().substr(std::string_view("heartbeat.").size()));
    if (missing.erase(id) == 0) continue;
    std::printf("heartbeat from %-18s after %.2f s  %.*s\n", id.c_str(), seconds_since(start),
                static_cast<int>(msg->data().size()), msg->data().data());
    std::fflush(stdout);
  }
  if (missing.empty()) co_return 0;
  std::string names;
  for (const auto& m : missing) names += " " + m;
  std::fprintf(stderr, "fenlatchctl: no heartbeat within %lld s from:%s\n", static_cast<long long>(timeout.count()),
               names.c_str());
  co_return EXIT_FAILED;
}

// The fields of a progress event the progress line shows.
struct Progress {
  std::uint64_t files_done = 0;
  std::optional<std::uint64_t> files_total;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  std::optional<double> percent;
  std::optional<std::string> current_file;
};

std::optional<Progress> decode_progress(std::string_view data) {
  static constexpr proto::FieldSpec FIELDS[] = {
      {5, "files_done", proto::Kind::UInt64},  {6, "files_total", proto::Kind::UInt64},
      {7, "bytes_done", proto::Kind::UInt64},  {8, "bytes_total", proto::Kind::UInt64},
      {9, "percent_done", proto::Kind::Double}, {10, "current_file", proto::Kind::String},
  };
  static constexpr proto::MessageSpec SPEC{"DaemonProgressEvent", FIELDS};
  Progress p;
  auto err = proto::decode_message(data, SPEC, [&](std::size_t i, const proto::FieldValue& v, int) {
    switch (FIELDS[i].tag) {
      case 5: p.files_done = proto::as_uint64(v); break;
      case 6: p.files_total = proto::as_uint64(v); break;
      case 7: p.bytes_done = proto::as_uint64(v); break;
      case 8: p.bytes_total = proto::as_uint64(v); break;
      case 9: p.percent = proto::as_double(v); break;
      case 10: p.current_file = proto::as_string(v); break;
    }
    return std::optional<proto::DecodeError>{};
  });
  if (err) return std::nullopt;
  return p;
}

std::string mib(std::uint64_t bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return b;
}

void show(const Progress& p) {
  std::string line = "\r[backup] ";
  char pct[16];
  std::snprintf(pct, sizeof pct, "%5.1f%%", p.percent.value_or(0));
  line += pct;
  line += "  files " + std::to_string(p.files_done);
  if (p.files_total) line += "/" + std::to_string(*p.files_total);
  line += "  " + mib(p.bytes_done);
  if (p.bytes_total) line += " of " + mib(*p.bytes_total);
  if (p.current_file && !p.current_file->empty()) {
    std::string f = *p.current_file;
    if (f.size() > 40) f = "..." + f.substr(f.size() - 37);
    line += "  " + f;
  }
  line += "\033[K";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

asio::awaitable<std::optional<nlohmann::json>> control(const bus::Client& client, nlohmann::json request,
                                                        bool quiet = false) {
  auto reply = co_await client.request("daemon.backup.control", request.dump(), 10s);
  if (!reply) {
    if (!quiet) {
      std::fprintf(stderr, "\nfenlatchctl: no answer on \"daemon.backup.control\": %s\n",
                   reply.error().message.c_str());
    }
    co_return std::nullopt;
  }
  auto doc = nlohmann::json::parse(reply->data(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr, "\nfenlatchctl: unreadable answer: %.*s\n", static_cast<int>(reply->data().size()),
                 reply->data().data());
    co_return std::nullopt;
  }
  co_return doc;
}

// The seconds since the worker started, the last field of its status
// message; nothing when the message does not end in a number.
std::optional<long long> worker_uptime(const nlohmann::json& status) {
  const std::string message = status.value("message", std::string());
  const auto colon = message.rfind(':');
  const std::string digits = colon == std::string::npos ? message : message.substr(colon + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoll(digits);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The source path a snapshot event names: "Snapshot {} created for {}
// successfully.".
std::optional<std::string> snapshot_source(const std::string& text) {
  constexpr std::string_view head = "Snapshot ";
  constexpr std::string_view middle = " created for ";
  constexpr std::string_view tail = " successfully.";
  if (text.rfind(head, 0) != 0 || text.size() < tail.size() ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  const auto at = text.find(middle, head.size());
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + middle.size();
  return text.substr(start, text.size() - tail.size() - start);
}

asio::awaitable<int> run_backup(std::string vault, std::vector<std::string> sources, std::chrono::seconds timeout) {
  const auto start = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await connect_until(start + 30s);
  if (!client) co_return EXIT_FAILED;
  auto events = client->subscribe("daemon.progress.events", ex);
  if (!events || !(co_await client->flush()).ok()) {
    std::fprintf(stderr, "fenlatchctl: cannot follow \"daemon.progress.events\"\n");
    co_return EXIT_FAILED;
  }
  const std::string token = suite_token();
  // When the worker that takes the job started, from the uptime its status
  // gives: a later start seen afterwards is another process, started after
  // the one running the job had died.
  std::optional<Clock::time_point> worker_started;
  auto same_worker = [&worker_started](const nlohmann::json& status) {
    const auto age = worker_uptime(status);
    if (!age) return true;
    const auto started = Clock::now() - std::chrono::seconds(*age);
    // Whole seconds and the request's own time blur the estimate.
    if (worker_started && started > *worker_started + 2s) return false;
    if (!worker_started) worker_started = started;
    return true;
  };
  nlohmann::json before = {{"token", token}, {"command", "get_status"}};
  auto first_status = co_await control(*client, before);
  if (!first_status) co_return EXIT_NO_BACKUP_COMMAND;
  (void)same_worker(*first_status);
  nlohmann::json req = {{"token", token},
                        {"command", "start_backup"},
                        {"job_id", "demo"},
                        {"paths", sources},
                        {"raw_vault_target_path", vault}};
  if (const char* pw = std::getenv("FENLATCHCTL_VAULT_PASSWORD"); pw != nullptr && *pw != '\0') {
    req["secure_vault_password"] = pw;
  }
  auto answer = co_await control(*client, req);
  if (!answer) co_return EXIT_NO_BACKUP_COMMAND;
  if (!answer->value("success", false)) {
    const std::string error = answer->value("error", std::string("(no error text)"));
    std::fprintf(stderr, "fenlatchctl: the backup worker refused \"start_backup\": %s\n", error.c_str());
    co_return error.rfind("Unknown control command", 0) == 0 ? EXIT_NO_BACKUP_COMMAND : EXIT_FAILED;
  }
  std::printf("[backup] %s\n", answer->value("message", std::string()).c_str());
  std::fflush(stdout);
  std::set<std::string> snapshots;

  // Progress until the worker reports itself idle again: its job slot is
  // taken before the answer above, and freed when the job has ended.
  std::optional<std::string> failure;
  std::optional<Clock::time_point> silent_since;
  Progress shown;
  auto next_status = Clock::now() + 1s;
  for (;;) {
    if (Clock::now() - start > timeout) {
      std::fprintf(stderr, "\nfenlatchctl: the backup did not end within %lld s\n",
                   static_cast<long long>(timeout.count()));
      co_return EXIT_FAILED;
    }
    asio::steady_timer tick(ex, next_status);
    using namespace asio::experimental::awaitable_operators;
    auto got = co_await (events->next() || tick.async_wait(asio::use_awaitable));
    if (got.index() == 0) {
      auto msg = std::move(std::get<0>(got));
      if (!msg) co_return EXIT_FAILED;
      if (auto p = decode_progress(msg->data())) {
        if (p->current_file && p->current_file->rfind("Error: ", 0) == 0) failure = *p->current_file;
        if (p->current_file) {
          if (auto source = snapshot_source(*p->current_file)) snapshots.insert(*source);
        }
        // Events of the live log carry no counters: the line keeps what the
        // last counting event said.
        if (p->percent) shown.percent = p->percent;
        if (p->files_total || p->bytes_total) {
          shown.files_done = p->files_done;
          shown.files_total = p->files_total;
          shown.bytes_done = p->bytes_done;
          shown.bytes_total = p->bytes_total;
        }
        if (p->current_file) shown.current_file = p->current_file;
        show(shown);
      }
      continue;
    }
    next_status = Clock::now() + 1s;
    nlohmann::json ask = {{"token", token}, {"command", "get_status"}};
    auto status = co_await control(*client, ask, /*quiet=*/true);
    if (!status) {
      // A worker that died is started again by the watchdog within a pass;
      // its answer then tells what became of the job.
      if (!silent_since) silent_since = Clock::now();
      if (Clock::now() - *silent_since > WORKER_AWAY_LIMIT) {
        std::fprintf(stderr, "\nfenlatchctl: the backup worker has not answered for %lld s\n",
                     static_cast<long long>(WORKER_AWAY_LIMIT.count()));
        co_return EXIT_FAILED;
      }
      continue;
    }
    silent_since.reset();
    if (!same_worker(*status)) {
      std::fprintf(stderr, "\nfenlatchctl: the backup worker was started again during the job: the job died with "
                           "the worker that ran it\n");
      co_return EXIT_FAILED;
    }
    if (status->value("status", std::string()) == "Active (Idle)") break;
  }
  std::printf("\n");
  if (failure) {
    std::fprintf(stderr, "fenlatchctl: the backup job reported: %s\n", failure->c_str());
    co_return EXIT_FAILED;
  }
  if (!shown.percent && !shown.files_total) {
    std::fprintf(stderr, "fenlatchctl: the backup job ended without reporting any progress\n");
    co_return EXIT_FAILED;
  }
  if (snapshots.size() < sources.size()) {
    std::fprintf(stderr,
                 "fenlatchctl: the backup job ended without completing: %zu of %zu source(s) got a snapshot\n",
                 snapshots.size(), sources.size());
    co_return EXIT_FAILED;
  }
  std::printf("[backup] finished after %.1f s\n", seconds_since(start));
  co_return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: fenlatchctl heartbeats [--timeout SECONDS] ID...\n"
               "       fenlatchctl backup --vault PATH [--timeout SECONDS] SOURCE...\n");
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::chrono::seconds timeout(command == "backup" ? 600 : 30);
  std::string vault;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--timeout" || a == "--vault") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--vault") {
        vault = v;
        continue;
      }
      try {
        timeout = std::chrono::seconds(std::stoi(v));
      } catch (const std::exception&) {
        return usage();
      }
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty() || (command != "heartbeats" && command != "backup")) return usage();
  if (command == "backup" && vault.empty()) return usage();

  fenlatch_core::runtime::Runtime rt(2);
  int status = EXIT_FAILED;
  auto work = command == "heartbeats" ? wait_heartbeats(rest, timeout) : run_backup(vault, rest, timeout);
  asio::co_spawn(asio::make_strand(rt.executor()), std::move(work), [&](std::exception_ptr e, int st) {
    status = e ? EXIT_FAILED : st;
    rt.stop();
  });
  rt.run();
  std::fflush(stdout);
  return status;
}
