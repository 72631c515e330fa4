#include "fenlatch_core/json_fields.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace fenlatch_core::json_fields {

namespace {

// Collects the members of a single top-level object (or the elements of a
// top-level array) and nothing else. Values nested deeper are only checked
// for shape (a list of strings or not), never kept.
class MemberCollector {
 public:
  using json = nlohmann::json;

  MemberCollector(std::string_view expected, bool allow_array) : expected_(expected), allow_array_(allow_array) {}

  Record record;
  std::string fault;

  bool null() { return scalar(ValueKind::Null, "null"); }
  bool boolean(bool v) {
    if (!scalar(ValueKind::Bool, "boolean")) return false;
    if (last_scalar_kept_) record.members.back().b = v;
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    if (!scalar(ValueKind::Negative, "integer")) return false;
    if (last_scalar_kept_) record.members.back().i = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (!scalar(ValueKind::Unsigned, "integer")) return false;
    if (last_scalar_kept_) record.members.back().u = v;
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    if (!scalar(ValueKind::Float, "floating point")) return false;
    if (last_scalar_kept_) record.members.back().d = v;
    return true;
  }
  bool string(json::string_t& v) {
    if (depth_ == 2 && in_list_) {
      record.members.back().list.push_back(std::move(v));
      return true;
    }
    if (!scalar(ValueKind::String, "string")) return false;
    if (last_scalar_kept_) record.members.back().s = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return scalar(ValueKind::Other, "bytes"); }
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      record.shape = Shape::Object;
      return true;
    }
    if (begin_member_value()) record.members.back().kind = ValueKind::Other;
    if (in_list_) list_ok_ = false;
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      record.members.emplace_back();
      record.members.back().key = std::move(k);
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
    if (depth_ == 0) {
      if (!allow_array_) return wrong_shape("sequence");
      depth_ = 1;
      record.shape = Shape::Array;
      return true;
    }
    if (begin_member_value()) {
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
      record.members.back().kind = list_ok_ ? ValueKind::StringList : ValueKind::Other;
      if (!list_ok_) record.members.back().list.clear();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string& what, const nlohmann::detail::exception&) {
    if (fault.empty()) fault = what;
    return false;
  }

 private:
  // True exactly when the next value event is a member's own value (or an
  // element of the top-level array); a member is then ready for it.
  bool begin_member_value() {
    if (depth_ != 1) return false;
    if (record.shape == Shape::Array) {
      record.members.emplace_back();
      return true;
    }
    if (value_pending_) {
      value_pending_ = false;
      return true;
    }
    return false;
  }
  bool scalar(ValueKind kind, const char* name) {
    last_scalar_kept_ = false;
    if (depth_ == 0) return wrong_shape(name);
    if (begin_member_value()) {
      record.members.back().kind = kind;
      last_scalar_kept_ = true;
      return true;
    }
    if (depth_ == 2 && in_list_) list_ok_ = false;
    return true;
  }
  bool wrong_shape(const char* found) {
    fault = std::string("invalid type: ") + found + ", expected " + std::string(expected_);
    return false;
  }

  std::string_view expected_;
  bool allow_array_;
  int depth_ = 0;
  bool value_pending_ = false;
  bool in_list_ = false;
  bool list_ok_ = false;
  bool last_scalar_kept_ = false;
};

}  // namespace

Result<Record> read_record(std::string_view text, std::string_view expected, bool allow_array) {
  // The JSON reader would skip a byte-order mark; no writer of these records
  // puts one there, and a text that starts with it is not a record.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("unexpected byte-order mark");
  MemberCollector collector(expected, allow_array);
  try {
    // sax_parse reads exactly one value and rejects anything but white space
    // after it.
    if (!nlohmann::json::sax_parse(text, &collector)) {
      return Error(collector.fault.empty() ? "invalid JSON" : collector.fault);
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return std::move(collector.record);
}

Status name_elements(Record& record, const std::vector<std::string_view>& names, std::string_view expected) {
  if (record.shape != Shape::Array) return {};
  if (record.members.size() != names.size()) {
    return Error("invalid length " + std::to_string(record.members.size()) + ", expected " + std::string(expected) +
                 " with " + std::to_string(names.size()) + " elements");
  }
  for (std::size_t i = 0; i < names.size(); ++i) record.members[i].key = std::string(names[i]);
  return {};
}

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

std::optional<std::uint64_t> Fields::u64(std::string_view key, bool required) {
  const Member* m = lookup(key, required);
  if (m == nullptr) return std::nullopt;
  if (m->kind == ValueKind::Unsigned) return m->u;
  set_error(invalid_type(key, "u64"));
  return std::nullopt;
}

std::optional<double> Fields::f64(std::string_view key, bool required) {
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

std::optional<std::string> Fields::text(std::string_view key, bool required) {
  const Member* m = lookup(key, required);
  if (m == nullptr) return std::nullopt;
  if (m->kind == ValueKind::String) return m->s;
  set_error(invalid_type(key, "a string"));
  return std::nullopt;
}

std::optional<std::vector<std::string>> Fields::text_list(std::string_view key, bool required) {
  const Member* m = lookup(key, required);
  if (m == nullptr) return std::nullopt;
  if (m->kind == ValueKind::StringList) return m->list;
  set_error(invalid_type(key, "a sequence of strings"));
  return std::nullopt;
}

const Member* Fields::lookup(std::string_view key, bool required) {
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

void Fields::set_error(Error e) {
  if (!error) error = std::move(e);
}

}  // namespace fenlatch_core::json_fields
