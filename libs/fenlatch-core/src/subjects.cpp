#include "fenlatch_core/subjects.hpp"

namespace fenlatch_core::subjects {

namespace {

std::vector<std::string_view> subject_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Whether every single token `inner` stands for is one `outer` stands for.
bool token_covers(std::string_view outer, std::string_view inner) {
  if (outer == "*") return inner != ">";
  return outer == inner && inner != "*" && inner != ">";
}

}  // namespace

const std::vector<BusSubject>& catalogue() {
  static const std::vector<BusSubject> all = [] {
    const std::string one = "*";
    std::vector<BusSubject> c = {
        {HEARTBEATS, Reach::Local},
        {SHUTDOWN_REQUEST, Reach::Local},
        {RESTART_ENGINES, Reach::Local},
        {HEALTH_ALERT, Reach::Local},
        {BACKUP_TRIGGER, Reach::Local},
        {SMARTCTL_TRIGGER, Reach::Local},
        {BACKUP_CONTROL, Reach::Local},
        {ELEVATED_CONTROL, Reach::Local},
        {PROGRESS_EVENTS, Reach::Local},
        {DB_WRITE_BACKUP, Reach::Local},
        {DB_WRITE_TELEMETRY, Reach::Local},
        {DB_WRITE_DEAD_LETTERS, Reach::Local},
        {UPDATE_APPLY, Reach::Local},
        {SMARTCTL_REPORT, Reach::Local},
        {REPLY_INBOXES, Reach::Local},
        {JETSTREAM_API, Reach::Local},
        {JETSTREAM_ACKS, Reach::Local},
        {KEY_VALUE_ENTRIES, Reach::Local},
        {NODE_FRAME_PREFIX + one, Reach::ToFleet},
        {DISK_HISTORY, Reach::ToFleet},
        {BACKUP_PROGRESS_COPY_PREFIX + one, Reach::ToFleet},
        {NODE_COMMAND_PREFIX + one, Reach::FromFleet},
        {FLEET_REPLY_PREFIX + one + ".>", Reach::ToFleet},
        {FLEET_REPLIES_TURNED_ASIDE, Reach::Local},
    };
    for (const char* presence : PRESENCE_SUBJECTS) c.push_back({presence, Reach::FromFleet});
    return c;
  }();
  return all;
}

bool matches(std::string_view filter, std::string_view subject) {
  const auto f = subject_tokens(filter);
  const auto s = subject_tokens(subject);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == ">") return i < s.size();
    if (i >= s.size()) return false;
    if (f[i] != "*" && f[i] != s[i]) return false;
  }
  return f.size() == s.size();
}

bool covers(std::string_view outer, std::string_view inner) {
  const auto o = subject_tokens(outer);
  const auto n = subject_tokens(inner);
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (o[i] == ">") return i < n.size();
    if (i >= n.size()) return false;
    if (!token_covers(o[i], n[i])) return false;
  }
  return o.size() == n.size();
}

bool overlap(std::string_view a, std::string_view b) {
  const auto x = subject_tokens(a);
  const auto y = subject_tokens(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (x[i] == ">" || y[i] == ">") return true;
    if (x[i] != "*" && y[i] != "*" && x[i] != y[i]) return false;
  }
  // One ran out first: a ">" after it would need one more token.
  return x.size() == y.size();
}

}  // namespace fenlatch_core::subjects
