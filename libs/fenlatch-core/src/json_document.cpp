#include "fenlatch_core/json_document.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace fenlatch_core::json {

namespace {

// Builds the value tree from the parser's events. Containers under
// construction sit on a stack; a finished value is attached to its parent,
// under the key that preceded it when the parent is an object.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  std::vector<Value> stack;
  std::vector<std::string> keys;  // one pending key per open object
  Value root;
  bool have_root = false;
  std::string fault;

  bool null() { return attach(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return attach(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    if (n >= 0) {
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Value::Kind::Negative;
      v.negative_value = n;
    }
    return attach(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = n;
    return attach(std::move(v));
  }
  bool number_float(json::number_float_t d, const json::string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_value = d;
    return attach(std::move(v));
  }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return attach(std::move(v));
  }
  bool binary(json::binary_t&) { return fail("binary value"); }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(json::string_t& k) {
    keys.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string& what, const nlohmann::detail::exception&) {
    if (fault.empty()) fault = what;
    return false;
  }

 private:
  bool open(Value::Kind kind) {
    if (static_cast<int>(stack.size()) >= MAX_DEPTH) return fail("recursion limit exceeded");
    Value v;
    v.kind = kind;
    stack.push_back(std::move(v));
    if (kind == Value::Kind::Object) keys.emplace_back();
    return true;
  }
  bool close() {
    Value done = std::move(stack.back());
    stack.pop_back();
    if (done.kind == Value::Kind::Object) keys.pop_back();
    return attach(std::move(done));
  }
  bool attach(Value v) {
    if (stack.empty()) {
      root = std::move(v);
      have_root = true;
      return true;
    }
    Value& parent = stack.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.emplace_back(std::move(keys.back()), std::move(v));
    }
    return true;
  }
  bool fail(std::string why) {
    if (fault.empty()) fault = std::move(why);
    return false;
  }
};

}  // namespace

Result<Value> read_document(std::string_view text) {
  // The parser would skip a byte-order mark silently; no peer writes one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("unexpected byte-order mark");
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    builder.fault = e.what();
  }
  if (!ok || !builder.have_root) {
    return Error(builder.fault.empty() ? std::string("invalid JSON") : builder.fault);
  }
  return std::move(builder.root);
}

Result<std::vector<const Value*>> pick_fields(const Value& object, std::span<const FieldKeys> fields) {
  std::vector<const Value*> picked(fields.size(), nullptr);
  for (const auto& [key, value] : object.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      bool named = false;
      for (auto accepted : fields[i]) {
        if (accepted == key) {
          named = true;
          break;
        }
      }
      if (!named) continue;
      if (picked[i] != nullptr) return Error("duplicate field `" + key + "`");
      picked[i] = &value;
      break;
    }
  }
  return picked;
}

Result<std::string> expect_string(const Value& v, std::string_view field) {
  if (!v.is_string()) return Error("invalid type for field `" + std::string(field) + "`: expected a string");
  return v.text;
}

Result<std::vector<std::string>> expect_string_list(const Value& v, std::string_view field) {
  const auto wrong = [&] {
    return Error("invalid type for field `" + std::string(field) + "`: expected a sequence of strings");
  };
  if (!v.is_array()) return wrong();
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    if (!item.is_string()) return wrong();
    out.push_back(item.text);
  }
  return out;
}

Result<std::uint64_t> expect_unsigned(const Value& v, std::string_view field, std::uint64_t max) {
  if (v.kind != Value::Kind::Unsigned || v.unsigned_value > max) {
    return Error("invalid value for field `" + std::string(field) + "`: expected an integer from 0 to " +
                 std::to_string(max));
  }
  return v.unsigned_value;
}

Result<double> expect_number(const Value& v, std::string_view field) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
      return static_cast<double>(v.unsigned_value);
    case Value::Kind::Negative:
      return static_cast<double>(v.negative_value);
    case Value::Kind::Float:
      return v.float_value;
    default:
      return Error("invalid type for field `" + std::string(field) + "`: expected a number");
  }
}

std::string_view kind_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Unsigned:
    case Value::Kind::Negative:
      return "integer";
    case Value::Kind::Float:
      return "floating point";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

const Value* FieldReader::given(std::size_t field, bool required) {
  const Value* v = field < picked_.size() ? picked_[field] : nullptr;
  if (v == nullptr || v->is_null()) {
    if (required && !error) error = Error("missing field `" + std::string(names_[field]) + "`");
    return nullptr;
  }
  return v;
}

template <class T>
std::optional<T> FieldReader::keep(Result<T> r) {
  if (r) return std::move(r).value();
  if (!error) error = r.error();
  return std::nullopt;
}

std::optional<std::uint64_t> FieldReader::u64(std::size_t field, bool required) {
  const Value* v = given(field, required);
  if (v == nullptr) return std::nullopt;
  return keep(expect_unsigned(*v, names_[field], std::numeric_limits<std::uint64_t>::max()));
}

std::optional<double> FieldReader::f64(std::size_t field, bool required) {
  const Value* v = given(field, required);
  if (v == nullptr) return std::nullopt;
  return keep(expect_number(*v, names_[field]));
}

std::optional<std::string> FieldReader::text(std::size_t field, bool required) {
  const Value* v = given(field, required);
  if (v == nullptr) return std::nullopt;
  return keep(expect_string(*v, names_[field]));
}

std::optional<std::vector<std::string>> FieldReader::text_list(std::size_t field, bool required) {
  const Value* v = given(field, required);
  if (v == nullptr) return std::nullopt;
  return keep(expect_string_list(*v, names_[field]));
}

}  // namespace fenlatch_core::json
