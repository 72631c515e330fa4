#include "fenlatch_core/proto.hpp"

#include <cstring>

#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::proto {

namespace {

DecodeError fault(std::string description) { return DecodeError{std::move(description), {}}; }

// A cursor over the bytes being decoded.
struct Cursor {
  std::string_view data;
  std::size_t pos = 0;
  std::size_t remaining() const { return data.size() - pos; }
};

// Up to ten bytes, seven bits each; the tenth may only carry the top bit.
std::optional<DecodeError> read_varint(Cursor& c, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (c.pos >= c.data.size()) return fault("invalid varint");
    const auto byte = static_cast<std::uint8_t>(c.data[c.pos++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      if (i == 9 && byte >= 0x02) return fault("invalid varint");
      out = value;
      return std::nullopt;
    }
  }
  return fault("invalid varint");
}

std::optional<DecodeError> read_key(Cursor& c, std::uint32_t& tag, WireType& wt) {
  std::uint64_t key = 0;
  if (auto e = read_varint(c, key)) return e;
  if (key > 0xFFFFFFFFull) return fault("invalid key value: " + std::to_string(key));
  const auto w = key & 0x07;
  if (w > 5) return fault("invalid wire type value: " + std::to_string(w));
  wt = static_cast<WireType>(w);
  tag = static_cast<std::uint32_t>(key) >> 3;
  if (tag == 0) return fault("invalid tag value: 0");
  return std::nullopt;
}

std::optional<DecodeError> read_length_delimited(Cursor& c, std::string_view& out) {
  std::uint64_t len = 0;
  if (auto e = read_varint(c, len)) return e;
  if (len > c.remaining()) return fault("buffer underflow");
  out = c.data.substr(c.pos, static_cast<std::size_t>(len));
  c.pos += static_cast<std::size_t>(len);
  return std::nullopt;
}

std::optional<DecodeError> read_fixed(Cursor& c, std::size_t width, std::uint64_t& bits) {
  if (c.remaining() < width) return fault("buffer underflow");
  bits = 0;
  for (std::size_t i = 0; i < width; ++i) {
    bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(c.data[c.pos + i])) << (8 * i);
  }
  c.pos += width;
  return std::nullopt;
}

// Skips an unknown field; `budget` is how many more levels may be entered.
std::optional<DecodeError> skip_field(Cursor& c, WireType wt, std::uint32_t tag, int budget) {
  if (budget <= 0) return fault("recursion limit reached");
  std::uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (auto e = read_varint(c, ignored)) return e;
      break;
    }
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited:
      if (auto e = read_varint(c, len)) return e;
      break;
    case WireType::StartGroup:
      for (;;) {
        std::uint32_t inner_tag = 0;
        WireType inner_wt{};
        if (auto e = read_key(c, inner_tag, inner_wt)) return e;
        if (inner_wt == WireType::EndGroup) {
          if (inner_tag != tag) return fault("unexpected end group tag");
          break;
        }
        if (auto e = skip_field(c, inner_wt, inner_tag, budget - 1)) return e;
      }
      break;
    case WireType::EndGroup:
      return fault("unexpected end group tag");
  }
  if (len > c.remaining()) return fault("buffer underflow");
  c.pos += static_cast<std::size_t>(len);
  return std::nullopt;
}

WireType wire_type_of(Kind k) {
  switch (k) {
    case Kind::Int32:
    case Kind::Int64:
    case Kind::UInt32:
    case Kind::UInt64:
    case Kind::Bool:
    case Kind::Enum:
      return WireType::Varint;
    case Kind::String:
    case Kind::Bytes:
    case Kind::Message:
      return WireType::LengthDelimited;
    case Kind::Double:
    case Kind::Fixed64:
      return WireType::SixtyFourBit;
    case Kind::Float:
    case Kind::Fixed32:
      return WireType::ThirtyTwoBit;
  }
  return WireType::Varint;
}

bool is_packable(Kind k) { return wire_type_of(k) != WireType::LengthDelimited; }

FieldValue fixed_value(Kind k, std::uint64_t bits) {
  if (k == Kind::Double) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  if (k == Kind::Float) {
    const auto b32 = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, sizeof f);
    return static_cast<double>(f);
  }
  return bits;  // Fixed32 / Fixed64
}

// Reads one scalar (non length-delimited) value of kind k.
std::optional<DecodeError> read_scalar(Cursor& c, Kind k, FieldValue& out) {
  const WireType wt = wire_type_of(k);
  if (wt == WireType::Varint) {
    std::uint64_t v = 0;
    if (auto e = read_varint(c, v)) return e;
    out = v;
    return std::nullopt;
  }
  std::uint64_t bits = 0;
  if (auto e = read_fixed(c, wt == WireType::SixtyFourBit ? 8 : 4, bits)) return e;
  out = fixed_value(k, bits);
  return std::nullopt;
}

std::optional<DecodeError> with_field(std::optional<DecodeError> e, const MessageSpec& spec,
                                      const FieldSpec& field) {
  if (e) e->stack.emplace_back(spec.name, field.name);
  return e;
}

std::optional<DecodeError> decode_field(Cursor& c, WireType wt, const MessageSpec& spec, std::size_t index,
                                        const FieldSink& sink, int depth) {
  const FieldSpec& field = spec.fields[index];
  const WireType expected = wire_type_of(field.kind);

  // Repeated numbers may arrive packed into one length-delimited run.
  if (field.repeated && is_packable(field.kind) && wt == WireType::LengthDelimited) {
    std::string_view run;
    if (auto e = read_length_delimited(c, run)) return e;
    Cursor inner{run};
    while (inner.remaining() > 0) {
      FieldValue v;
      if (auto e = read_scalar(inner, field.kind, v)) return e;
      if (auto e = sink(index, v, depth)) return e;
    }
    return std::nullopt;
  }

  if (wt != expected) {
    return fault(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected " +
                 wire_type_name(expected) + ")");
  }

  if (expected != WireType::LengthDelimited) {
    FieldValue v;
    if (auto e = read_scalar(c, field.kind, v)) return e;
    return sink(index, v, depth);
  }

  if (field.kind == Kind::Message && RECURSION_LIMIT - depth <= 0) return fault("recursion limit reached");
  std::string_view bytes;
  if (auto e = read_length_delimited(c, bytes)) return e;
  if (field.kind == Kind::String && !utils::is_valid_utf8(bytes)) {
    return fault("invalid string value: data is not UTF-8 encoded");
  }
  // A nested message is decoded by the sink one level deeper.
  return sink(index, FieldValue(bytes), field.kind == Kind::Message ? depth + 1 : depth);
}

}  // namespace

const char* wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : stack) {
    out.append(msg);
    out.push_back('.');
    out.append(field);
    out.append(": ");
  }
  out += description;
  return out;
}

std::optional<DecodeError> decode_message(std::string_view data, const MessageSpec& spec,
                                          const FieldSink& sink, int depth) {
  Cursor c{data};
  while (c.remaining() > 0) {
    std::uint32_t tag = 0;
    WireType wt{};
    if (auto e = read_key(c, tag, wt)) return e;
    std::size_t index = spec.fields.size();
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].tag == tag) {
        index = i;
        break;
      }
    }
    if (index == spec.fields.size()) {
      if (auto e = skip_field(c, wt, tag, RECURSION_LIMIT - depth)) return e;
      continue;
    }
    if (auto e = with_field(decode_field(c, wt, spec, index, sink, depth), spec, spec.fields[index])) return e;
  }
  return std::nullopt;
}

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<char>(v));
}

void Writer::key(std::uint32_t tag, WireType wt) {
  varint((static_cast<std::uint64_t>(tag) << 3) | static_cast<std::uint64_t>(wt));
}

void Writer::int32(std::uint32_t tag, std::int32_t v) {
  if (v == 0) return;
  key(tag, WireType::Varint);
  // Negative values are sign-extended to ten bytes, as proto3 requires.
  varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}

void Writer::int64(std::uint32_t tag, std::int64_t v) {
  if (v == 0) return;
  int64_always(tag, v);
}

void Writer::int64_always(std::uint32_t tag, std::int64_t v) {
  key(tag, WireType::Varint);
  varint(static_cast<std::uint64_t>(v));
}

void Writer::uint32(std::uint32_t tag, std::uint32_t v) {
  if (v == 0) return;
  key(tag, WireType::Varint);
  varint(v);
}

void Writer::uint64(std::uint32_t tag, std::uint64_t v) {
  if (v == 0) return;
  key(tag, WireType::Varint);
  varint(v);
}

void Writer::boolean(std::uint32_t tag, bool v) {
  if (!v) return;
  key(tag, WireType::Varint);
  varint(1);
}

void Writer::string(std::uint32_t tag, std::string_view v) {
  if (v.empty()) return;
  string_always(tag, v);
}

void Writer::string_always(std::uint32_t tag, std::string_view v) {
  key(tag, WireType::LengthDelimited);
  varint(v.size());
  buf_.append(v);
}

void Writer::message(std::uint32_t tag, std::string_view encoded) { string_always(tag, encoded); }

void Writer::double_(std::uint32_t tag, double v) {
  if (v == 0.0) return;
  double_always(tag, v);
}

void Writer::double_always(std::uint32_t tag, double v) {
  key(tag, WireType::SixtyFourBit);
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void Writer::float_(std::uint32_t tag, float v) {
  if (v == 0.0f) return;
  float_always(tag, v);
}

void Writer::float_always(std::uint32_t tag, float v) {
  key(tag, WireType::ThirtyTwoBit);
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

}  // namespace fenlatch_core::proto
