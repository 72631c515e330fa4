#pragma once
// Strict reading of one JSON record: the text must be a single object (or,
// where a reader allows it, an array holding the record's values in field
// order), each member is kept with the kind of its value, and the reader of
// the record then takes its fields by name. A key given twice, a missing
// required field and a value of the wrong kind are errors; unknown members
// are skipped whatever they hold. Only white space may follow the record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


#include "fenlatch_core/result.hpp"

namespace fenlatch_core::json_fields {

enum class ValueKind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, StringList, Other };

// One top-level member of the record (an element of the array form has an
// empty key).
struct Member {
  std::string key;
  ValueKind kind = ValueKind::Other;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  std::string s;
  std::vector<std::string> list;
};

enum class Shape : std::uint8_t { Object, Array };

struct Record {
  Shape shape = Shape::Object;
  std::vector<Member> members;
};

// Reads `text` as one record. `expected` names the record in the error for a
// text of the wrong overall shape ("invalid type: string, expected struct
// X"); `allow_array` admits the array form.
Result<Record> read_record(std::string_view text, std::string_view expected, bool allow_array);

// Gives the elements of an array-form record the names of the fields in
// order, so that one set of field readers serves both forms; the array must
// hold exactly one value per field.
Status name_elements(Record& record, const std::vector<std::string_view>& names, std::string_view expected);

// The member named `key`, nullptr when missing; an error when it is there
// twice.
Result<const Member*> find_once(const std::vector<Member>& members, std::string_view key);

Error invalid_type(std::string_view key, std::string_view expected);

// Readers of one field. `required` fields reject both a missing key and null;
// optional ones take either as absent. The first error is kept in `error`.
class Fields {
 public:
  explicit Fields(const std::vector<Member>& members) : members_(members) {}

  std::optional<Error> error;

  std::optional<std::uint64_t> u64(std::string_view key, bool required);
  // Any JSON number; an integer is converted.
  std::optional<double> f64(std::string_view key, bool required);
  std::optional<std::string> text(std::string_view key, bool required);
  std::optional<std::vector<std::string>> text_list(std::string_view key, bool required);

 private:
  const Member* lookup(std::string_view key, bool required);
  void set_error(Error e);
  const std::vector<Member>& members_;
};

}  // namespace fenlatch_core::json_fields
