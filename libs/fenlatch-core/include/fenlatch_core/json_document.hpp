#pragma once
// A strict JSON reader for documents that arrive from outside (control
// requests, remote commands, cached records). Unlike the usual DOM reader it
// keeps every member of an object in text order, repeated keys included, so
// that readers can refuse a field that is given twice, also under two of its
// accepted names.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::json {

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  // Written out: clang would otherwise judge the implied constructor while
  // the members' own types (which hold Values) are still incomplete.
  Value() noexcept {}
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: 0 .. 2^64-1
  std::int64_t negative_value = 0;   // Negative: below 0
  double float_value = 0.0;          // Float: a fraction or an exponent was written
  std::string text;                  // String
  std::vector<Value> items;          // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in text order

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
};

// Nesting deeper than this is refused, so a hostile document can neither
// exhaust the stack nor cost more than its size.
inline constexpr int MAX_DEPTH = 128;

// One JSON value, optionally followed by white space (space, tab, line feed,
// carriage return); anything else after it, a byte-order mark, text that is
// not UTF-8 or nesting beyond MAX_DEPTH is an error.
Result<Value> read_document(std::string_view text);

// The accepted keys of one field: its own name first, then its aliases.
using FieldKeys = std::initializer_list<std::string_view>;

// Assigns each member of `object` to the field whose keys hold its key: the
// result has one entry per field, nullptr when the field was not given.
// Members whose key names no field are skipped; a field given twice (under
// one key or two of its keys) is the error "duplicate field `{key}`".
Result<std::vector<const Value*>> pick_fields(const Value& object, std::span<const FieldKeys> fields);

// Typed readers of one given field; the error names the field.
Result<std::string> expect_string(const Value& v, std::string_view field);
Result<std::vector<std::string>> expect_string_list(const Value& v, std::string_view field);
Result<std::uint64_t> expect_unsigned(const Value& v, std::string_view field, std::uint64_t max);

// Any JSON number as a double (an integer is converted).
Result<double> expect_number(const Value& v, std::string_view field);

// "null", "boolean", "integer", "floating point", "string", "sequence" or
// "map", as errors about a document of the wrong shape name what was found.
std::string_view kind_name(const Value& v);

// Reads the fields of one record after pick_fields (or the elements of its
// array form, in field order), keeping the first error. A required field
// refuses both a missing key and null ("missing field `{name}`"); an
// optional one takes either as absent. `names` are the fields' own names.
class FieldReader {
 public:
  FieldReader(std::vector<const Value*> picked, std::span<const std::string_view> names)
      : picked_(std::move(picked)), names_(names) {}

  std::optional<Error> error;

  std::optional<std::uint64_t> u64(std::size_t field, bool required);
  std::optional<double> f64(std::size_t field, bool required);
  std::optional<std::string> text(std::size_t field, bool required);
  std::optional<std::vector<std::string>> text_list(std::size_t field, bool required);

 private:
  const Value* given(std::size_t field, bool required);
  template <class T>
  std::optional<T> keep(Result<T> r);
  std::vector<const Value*> picked_;
  std::span<const std::string_view> names_;
};

}  // namespace fenlatch_core::json
