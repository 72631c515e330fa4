// The protobuf codec: decoding errors must carry the exact texts bus peers
// expect, and whatever the bytes, decoding never crashes or loses a field.
#include <array>
#include <random>

#include "fenlatch_core/db_write_command.hpp"
#include "fenlatch_core/proto.hpp"
#include "fenlatch_test/support.hpp"

namespace pb = fenlatch_core::proto;
using fenlatch_core::db::DbWriteCommand;
using fenlatch_core::db::DbWriteOp;

namespace {
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}
const std::string kPrefix = "failed to decode Protobuf message: ";
}  // namespace

TEST(DbWriteCommandDecode, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;  // empty: decodes
    DbWriteCommand want{};
  } cases[] = {
      {"empty payload is an all-default ConfigKv", "", "", {}},
      {"key and value", bytes({0x12, 1, 'k', 0x1a, 1, 'v'}), "", {0, "k", "v", "", ""}},
      {"op 2 with path", bytes({0x08, 2, 0x22, 2, '/', 'a'}), "", {2, "", "", "/a", ""}},
      {"negative op is sign-extended", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), "",
       {-1, "", "", "", ""}},
      {"unknown varint tag skipped", bytes({0x30, 5, 0x12, 1, 'k'}), "", {0, "k", "", "", ""}},
      {"unknown group skipped", bytes({0x33, 0x38, 1, 0x34, 0x12, 1, 'k'}), "", {0, "k", "", "", ""}},
      {"unknown fixed64 skipped", bytes({0x31, 1, 2, 3, 4, 5, 6, 7, 8}), "", {}},
      {"last value wins", bytes({0x12, 1, 'a', 0x12, 1, 'b'}), "", {0, "b", "", "", ""}},
      {"truncated op varint", bytes({0x08, 0x80}), kPrefix + "DbWriteCommand.op_type: invalid varint"},
      {"truncated key", bytes({0x12}), kPrefix + "DbWriteCommand.key: invalid varint"},
      {"truncated tag varint", bytes({0x80}), kPrefix + "invalid varint"},
      {"eleven-byte varint", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       kPrefix + "DbWriteCommand.op_type: invalid varint"},
      {"tenth byte too large", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       kPrefix + "DbWriteCommand.op_type: invalid varint"},
      {"string in the op field", bytes({0x0a, 1, 'x'}),
       kPrefix + "DbWriteCommand.op_type: invalid wire type: LengthDelimited (expected Varint)"},
      {"varint in the key field", bytes({0x10, 1}),
       kPrefix + "DbWriteCommand.key: invalid wire type: Varint (expected LengthDelimited)"},
      {"end group in the value field", bytes({0x1c}),
       kPrefix + "DbWriteCommand.value: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"length past the end", bytes({0x22, 5, 'a'}), kPrefix + "DbWriteCommand.path: buffer underflow"},
      {"non-UTF-8 key", bytes({0x12, 2, 0xff, 0xfe}),
       kPrefix + "DbWriteCommand.key: invalid string value: data is not UTF-8 encoded"},
      {"non-UTF-8 metadata", bytes({0x2a, 1, 0x80}),
       kPrefix + "DbWriteCommand.metadata_json: invalid string value: data is not UTF-8 encoded"},
      {"tag zero", bytes({0x00, 1}), kPrefix + "invalid tag value: 0"},
      {"wire type 7", bytes({0x0f}), kPrefix + "invalid wire type value: 7"},
      {"key beyond 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), kPrefix + "invalid key value: 4294967296"},
      {"lone end group", bytes({0x34}), kPrefix + "unexpected end group tag"},
      {"mismatched end group", bytes({0x33, 0x3c}), kPrefix + "unexpected end group tag"},
      {"unknown bytes past the end", bytes({0x32, 9, 1}), kPrefix + "buffer underflow"},
      {"unknown fixed32 truncated", bytes({0x35, 1, 2}), kPrefix + "buffer underflow"},
  };
  for (const auto& c : cases) {
    auto r = DbWriteCommand::decode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->op_type, c.want.op_type) << c.name;
      EXPECT_EQ(r->key, c.want.key) << c.name;
      EXPECT_EQ(r->value, c.want.value) << c.name;
      EXPECT_EQ(r->path, c.want.path) << c.name;
      EXPECT_EQ(r->metadata_json, c.want.metadata_json) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(DbWriteCommandDecode, DeeplyNestedUnknownGroupsHitTheRecursionLimit) {
  std::string in;
  for (int i = 0; i < 120; ++i) in += bytes({0x33});
  for (int i = 0; i < 120; ++i) in += bytes({0x34});
  auto r = DbWriteCommand::decode(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kPrefix + "recursion limit reached");
}

TEST(DbWriteOps, NamesAndUnknownValues) {
  EXPECT_EQ(DbWriteCommand{.op_type = 7}.op(), DbWriteOp::ConfigKv);
  EXPECT_EQ(DbWriteCommand{.op_type = -3}.op(), DbWriteOp::ConfigKv);
  EXPECT_EQ(DbWriteCommand{.op_type = 3}.op(), DbWriteOp::VaultUpdate);
  EXPECT_STREQ(fenlatch_core::db::db_write_op_name(DbWriteOp::LocationRemove), "LocationRemove");
}

TEST(DbWriteCommandEncode, DefaultsAreOmittedAndFieldsRoundTrip) {
  EXPECT_EQ(DbWriteCommand{}.encode(), "");
  EXPECT_EQ((DbWriteCommand{0, "k", "v"}.encode()), bytes({0x12, 1, 'k', 0x1a, 1, 'v'}));
  const DbWriteCommand full{-2, "key", std::string(300, 'v'), "/p", "{\"a\":1}"};
  auto back = DbWriteCommand::decode(full.encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->op_type, -2);
  EXPECT_EQ(back->value.size(), 300u);
  EXPECT_EQ(back->metadata_json, "{\"a\":1}");
}

// A nested message, a oneof member and packed repeated numbers.
namespace {
constexpr std::array<pb::FieldSpec, 2> kInner = {{{1, "id", pb::Kind::String}, {2, "n", pb::Kind::UInt64}}};
constexpr pb::MessageSpec kInnerSpec{"Inner", kInner};
constexpr std::array<pb::FieldSpec, 3> kOuter = {{{1, "nums", pb::Kind::Int64, true},
                                                   {4, "command", pb::Kind::Message, false, &kInnerSpec},
                                                   {5, "flag", pb::Kind::Bool}}};
constexpr pb::MessageSpec kOuterSpec{"Outer", kOuter};

std::optional<pb::DecodeError> decode_outer(std::string_view in, std::vector<std::int64_t>& nums, std::string& id) {
  return pb::decode_message(in, kOuterSpec, [&](std::size_t i, const pb::FieldValue& v, int depth) -> std::optional<pb::DecodeError> {
    if (i == 0) nums.push_back(pb::as_int64(v));
    if (i == 1) {
      return pb::decode_message(std::get<std::string_view>(v), kInnerSpec,
                                [&](std::size_t j, const pb::FieldValue& w, int) -> std::optional<pb::DecodeError> {
                                  if (j == 0) id = pb::as_string(w);
                                  return std::nullopt;
                                }, depth);
    }
    return std::nullopt;
  });
}
}  // namespace

TEST(ProtoNested, PackedAndUnpackedRepeatedAndNestedErrors) {
  std::vector<std::int64_t> nums;
  std::string id;
  // nums packed [1, 300], then one unpacked 5, then command{id:"x"}.
  auto ok = decode_outer(bytes({0x0a, 3, 1, 0xac, 0x02, 0x08, 5, 0x22, 3, 0x0a, 1, 'x'}), nums, id);
  ASSERT_FALSE(ok.has_value()) << ok->message();
  EXPECT_EQ(nums, (std::vector<std::int64_t>{1, 300, 5}));
  EXPECT_EQ(id, "x");

  // The innermost field comes first in the error text.
  auto bad = decode_outer(bytes({0x22, 3, 0x0a, 1, 0xff}), nums, id);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->message(), kPrefix + "Inner.id: Outer.command: invalid string value: data is not UTF-8 encoded");
  auto wrong = decode_outer(bytes({0x20, 1}), nums, id);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->message(), kPrefix + "Outer.command: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(ProtoFuzz, MutatedEncodingsNeverCrashAndValidOnesRoundTrip) {
  std::mt19937_64 rng(0xfe1a7c4);
  const std::string seeds[] = {
      DbWriteCommand{1, "node_id", "abc", "/Users/x", "{}"}.encode(),
      DbWriteCommand{-9, "", std::string(200, 'q'), "", ""}.encode(),
      bytes({0x33, 0x38, 1, 0x34, 0x12, 1, 'k'}),
  };
  int decoded = 0, rejected = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string in = seeds[round % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const auto op = rng() % 3;
      if (op == 0 && !in.empty()) in[rng() % in.size()] = static_cast<char>(rng());
      if (op == 1) in.insert(in.begin() + static_cast<long>(rng() % (in.size() + 1)), static_cast<char>(rng()));
      if (op == 2 && !in.empty()) in.erase(in.begin() + static_cast<long>(rng() % in.size()));
    }
    auto r = DbWriteCommand::decode(in);
    if (!r.ok()) {
      ++rejected;
      ASSERT_EQ(r.error().message.rfind(kPrefix, 0), 0u);
      continue;
    }
    ++decoded;
    // What decoded re-encodes to bytes that decode to the same command.
    auto again = DbWriteCommand::decode(r->encode());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->op_type, r->op_type);
    EXPECT_EQ(again->key, r->key);
    EXPECT_EQ(again->value, r->value);
    EXPECT_EQ(again->path, r->path);
    EXPECT_EQ(again->metadata_json, r->metadata_json);
  }
  EXPECT_GT(decoded, 0);
  EXPECT_GT(rejected, 0);
}
