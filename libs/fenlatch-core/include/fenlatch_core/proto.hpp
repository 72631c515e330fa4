#pragma once
// The suite's protobuf wire codec (proto3 encoding), table-driven.
//
// Messages are plain structs with an encode() built on Writer and a decode()
// built on decode_message() over a table of their fields. Decoding errors
// carry the exact texts that peers of the bus expect, for example
//   "failed to decode Protobuf message: DbWriteCommand.key: invalid string value: data is not UTF-8 encoded"
// which a generated C++ runtime cannot produce.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
const char* wire_type_name(WireType wt);

// Scalar kinds a field can have; each fixes the wire type it must arrive in.
enum class Kind {
  Int32,   // varint, kept as a signed 32-bit value (truncating, as proto3 does)
  Int64,   // varint
  UInt32,  // varint
  UInt64,  // varint
  Bool,    // varint, any non-zero value is true
  Enum,    // varint, kept as a signed 32-bit value; unknown values are kept
  String,  // length-delimited, must be UTF-8
  Bytes,   // length-delimited
  Message, // length-delimited, decoded by the nested message's table
  Double,  // 64-bit
  Float,   // 32-bit
  Fixed64, // 64-bit
  Fixed32, // 32-bit
};

struct MessageSpec;

struct FieldSpec {
  std::uint32_t tag;
  // The name errors show after the message name: the field's name, or the
  // oneof's name for a oneof member.
  std::string_view name;
  Kind kind;
  bool repeated = false;
  // For Kind::Message: the nested message's table.
  const MessageSpec* message = nullptr;
};

struct MessageSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// One decoded field value: integers of every varint kind as uint64_t (Int32,
// Enum and Int64 are the two's complement bits), Double/Float/Fixed as their
// numeric value, String/Bytes/Message as the raw bytes.
using FieldValue = std::variant<std::uint64_t, double, std::string_view>;

// A decoding failure: the fault and the (message, field) pairs it happened
// in, innermost first.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string_view, std::string_view>> stack;
  // "failed to decode Protobuf message: " + "Msg.field: " per stack entry + description.
  std::string message() const;
};

// Called once for every known field found, in wire order. `index` is the
// field's position in `spec.fields`. A nested message arrives as its raw
// bytes; the sink decodes it (usually with decode_message and the nested
// message's table) and returns its error, to which the enclosing field is
// added.
using FieldSink = std::function<std::optional<DecodeError>(std::size_t index, const FieldValue& value, int depth)>;

inline constexpr int RECURSION_LIMIT = 100;

// Walks `data` against `spec`. Unknown tags are skipped (groups included);
// a known tag in the wrong wire type, a truncated value, a bad key or a
// string that is not UTF-8 is an error. `depth` counts nesting levels.
std::optional<DecodeError> decode_message(std::string_view data, const MessageSpec& spec,
                                          const FieldSink& sink, int depth = 0);

// Helpers for sinks.
inline std::int32_t as_int32(const FieldValue& v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<std::uint64_t>(v)));
}
inline std::int64_t as_int64(const FieldValue& v) { return static_cast<std::int64_t>(std::get<std::uint64_t>(v)); }
inline std::uint64_t as_uint64(const FieldValue& v) { return std::get<std::uint64_t>(v); }
inline std::uint32_t as_uint32(const FieldValue& v) {
  return static_cast<std::uint32_t>(std::get<std::uint64_t>(v));
}
inline bool as_bool(const FieldValue& v) { return std::get<std::uint64_t>(v) != 0; }
inline double as_double(const FieldValue& v) { return std::get<double>(v); }
inline std::string as_string(const FieldValue& v) { return std::string(std::get<std::string_view>(v)); }

// Builds an encoding. Every scalar write skips the proto3 default (0, false,
// empty), as proto3 requires; `*_always` variants write regardless (for
// repeated elements and oneof members, which are written even when default).
class Writer {
 public:
  void int32(std::uint32_t tag, std::int32_t v);
  void int64(std::uint32_t tag, std::int64_t v);
  void uint32(std::uint32_t tag, std::uint32_t v);
  void uint64(std::uint32_t tag, std::uint64_t v);
  void boolean(std::uint32_t tag, bool v);
  void enumeration(std::uint32_t tag, std::int32_t v) { int32(tag, v); }
  void string(std::uint32_t tag, std::string_view v);
  void bytes(std::uint32_t tag, std::string_view v) { string(tag, v); }
  void double_(std::uint32_t tag, double v);
  void float_(std::uint32_t tag, float v);
  // An embedded message, already encoded; written even when empty.
  void message(std::uint32_t tag, std::string_view encoded);
  void string_always(std::uint32_t tag, std::string_view v);
  void int64_always(std::uint32_t tag, std::int64_t v);
  void double_always(std::uint32_t tag, double v);
  void float_always(std::uint32_t tag, float v);
  // Fields with explicit presence are written whenever set, zero included.
  void uint64_always(std::uint32_t tag, std::uint64_t v) {
    key(tag, WireType::Varint);
    varint(v);
  }
  void int32_always(std::uint32_t tag, std::int32_t v) {
    key(tag, WireType::Varint);
    varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }

  // For messages that size themselves first and allocate once.
  void reserve(std::size_t bytes) { buf_.reserve(bytes); }
  static std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }

  // Low-level pieces.
  void key(std::uint32_t tag, WireType wt);
  void varint(std::uint64_t v);

  const std::string& data() const& { return buf_; }
  std::string take() && { return std::move(buf_); }

 private:
  std::string buf_;
};

}  // namespace fenlatch_core::proto
