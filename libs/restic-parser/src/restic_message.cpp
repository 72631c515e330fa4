#include "restic_parser/restic_message.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace restic_parser {

using fenlatch_core::Error;
using fenlatch_core::Result;

namespace {

enum class ValueKind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, StringList, Other };

// One top-level member of the line's object, as read.
struct Member {
  std::string key;
  ValueKind kind = ValueKind::Other;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  std::string s;
  std::vector<std::string> list;
};

// Collects the members of a single top-level object and nothing else. Values
// nested deeper than the object's own members are only checked for shape (a
// list of strings or not), never kept.
class MemberCollector {
 public:
  using json = nlohmann::json;

  std::vector<Member> members;
  std::string fault;

  bool null() { return scalar(ValueKind::Null); }
  bool boolean(bool) { return scalar(ValueKind::Bool); }
  bool number_integer(json::number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    if (!at_member_value()) return nested_scalar();
    members.back().kind = ValueKind::Negative;
    members.back().i = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!at_member_value()) return nested_scalar();
    members.back().kind = ValueKind::Unsigned;
    members.back().u = v;
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    if (!at_member_value()) return nested_scalar();
    members.back().kind = ValueKind::Float;
    members.back().d = v;
    return true;
  }
  bool string(json::string_t& v) {
    if (at_member_value()) {
      members.back().kind = ValueKind::String;
      members.back().s = std::move(v);
      return true;
    }
    if (depth_ == 2 && in_list_) {
      members.back().list.push_back(std::move(v));
      return true;
    }
    return nested_scalar();
  }
  bool binary(json::binary_t&) { return nested_scalar(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      if (root_seen_) return fail("more than one value");
      root_seen_ = true;
      depth_ = 1;
      return true;
    }
    if (at_member_value()) members.back().kind = ValueKind::Other;
    if (in_list_) list_ok_ = false;
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      members.emplace_back();
      members.back().key = std::move(k);
      value_pending_ = true;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    value_pending_ = false;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("a JSON value that is not an object");
    if (at_member_value()) {
      in_list_ = true;
      list_ok_ = true;
      depth_ = 2;
      return true;
    }
    if (in_list_) list_ok_ = false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1 && in_list_) {
      in_list_ = false;
      members.back().kind = list_ok_ ? ValueKind::StringList : ValueKind::Other;
      if (!list_ok_) members.back().list.clear();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string& what, const nlohmann::detail::exception&) {
    if (fault.empty()) fault = what;
    return false;
  }

 private:
  // True exactly when the next value event is a member's own value; it is
  // then consumed.
  bool at_member_value() {
    if (depth_ == 1 && value_pending_) {
      value_pending_ = false;
      return true;
    }
    return false;
  }
  bool scalar(ValueKind kind) {
    if (at_member_value()) {
      members.back().kind = kind;
      return true;
    }
    return nested_scalar();
  }
  bool nested_scalar() {
    if (depth_ == 0) return fail("a JSON value that is not an object");
    if (depth_ == 2 && in_list_) list_ok_ = false;
    return true;
  }
  bool fail(std::string why) {
    fault = std::move(why);
    return false;
  }

  int depth_ = 0;
  bool root_seen_ = false;
  bool value_pending_ = false;
  bool in_list_ = false;
  bool list_ok_ = false;
};

// The member named `key`, nullptr when missing; an error when it is there
// twice.
Result<const Member*> find_once(const std::vector<Member>& members, std::string_view key) {
  const Member* found = nullptr;
  for (const auto& m : members) {
    if (m.key != key) continue;
    if (found != nullptr) return Error("duplicate field `" + std::string(key) + "`");
    found = &m;
  }
  return found;
}

Error invalid_type(std::string_view key, std::string_view expected) {
  return Error("invalid type for field `" + std::string(key) + "`: expected " + std::string(expected));
}

// Readers of one field. `required` fields reject both a missing key and null;
// optional ones take either as absent.
class Fields {
 public:
  explicit Fields(const std::vector<Member>& members) : members_(members) {}

  std::optional<Error> error;

  std::optional<std::uint64_t> u64(std::string_view key, bool required) {
    const Member* m = lookup(key, required);
    if (m == nullptr) return std::nullopt;
    if (m->kind == ValueKind::Unsigned) return m->u;
    set_error(invalid_type(key, "u64"));
    return std::nullopt;
  }
  std::optional<double> f64(std::string_view key, bool required) {
    const Member* m = lookup(key, required);
    if (m == nullptr) return std::nullopt;
    switch (m->kind) {
      case ValueKind::Unsigned:
        return static_cast<double>(m->u);
      case ValueKind::Negative:
        return static_cast<double>(m->i);
      case ValueKind::Float:
        return m->d;
      default:
        set_error(invalid_type(key, "f64"));
        return std::nullopt;
    }
  }
  std::optional<std::string> text(std::string_view key, bool required) {
    const Member* m = lookup(key, required);
    if (m == nullptr) return std::nullopt;
    if (m->kind == ValueKind::String) return m->s;
    set_error(invalid_type(key, "a string"));
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> text_list(std::string_view key, bool required) {
    const Member* m = lookup(key, required);
    if (m == nullptr) return std::nullopt;
    if (m->kind == ValueKind::StringList) return m->list;
    set_error(invalid_type(key, "a sequence of strings"));
    return std::nullopt;
  }

 private:
  const Member* lookup(std::string_view key, bool required) {
    auto found = find_once(members_, key);
    if (!found) {
      set_error(found.error());
      return nullptr;
    }
    const Member* m = *found;
    if (m == nullptr || m->kind == ValueKind::Null) {
      if (required) set_error(Error("missing field `" + std::string(key) + "`"));
      return nullptr;
    }
    return m;
  }
  void set_error(Error e) {
    if (!error) error = std::move(e);
  }
  const std::vector<Member>& members_;
};

}  // namespace

Result<ResticMessage> deserialize_restic_message(std::string_view line) {
  // The JSON reader would skip a byte-order mark; restic never writes one, and
  // a line that starts with it is not a message.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return Error("unexpected byte-order mark");
  MemberCollector collector;
  try {
    if (!nlohmann::json::sax_parse(line, &collector)) {
      return Error(collector.fault.empty() ? "invalid JSON" : collector.fault);
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }

  auto tag_member = find_once(collector.members, "message_type");
  if (!tag_member) return tag_member.error();
  const Member* tag = *tag_member;
  if (tag == nullptr) return Error("missing field `message_type`");
  if (tag->kind != ValueKind::String) return invalid_type("message_type", "a string");

  Fields f(collector.members);
  ResticMessage msg;
  if (tag->s == "status") {
    ResticMessage::Status st;
    st.seconds_elapsed = f.u64("seconds_elapsed", false);
    st.seconds_remaining = f.u64("seconds_remaining", false);
    st.percent_done = f.f64("percent_done", false);
    st.total_files = f.u64("total_files", false);
    st.files_done = f.u64("files_done", false);
    st.total_bytes = f.u64("total_bytes", false);
    st.bytes_done = f.u64("bytes_done", false);
    st.current_files = f.text_list("current_files", false);
    msg.value = std::move(st);
  } else if (tag->s == "summary") {
    ResticMessage::Summary su;
    su.files_new = f.u64("files_new", true).value_or(0);
    su.files_changed = f.u64("files_changed", true).value_or(0);
    su.files_unmodified = f.u64("files_unmodified", true).value_or(0);
    su.total_files_processed = f.u64("total_files_processed", true).value_or(0);
    su.total_bytes_processed = f.u64("total_bytes_processed", true).value_or(0);
    su.total_duration = f.f64("total_duration", true).value_or(0.0);
    su.snapshot_id = f.text("snapshot_id", true).value_or("");
    msg.value = std::move(su);
  } else if (tag->s == "error") {
    ResticMessage::Error er;
    er.error = f.text("error", true).value_or("");
    er.during = f.text("during", true).value_or("");
    er.item = f.text("item", true).value_or("");
    msg.value = std::move(er);
  } else {
    return Error("unknown variant `" + tag->s + "`, expected one of `status`, `summary`, `error`");
  }
  if (f.error) return *f.error;
  return msg;
}

}  // namespace restic_parser
