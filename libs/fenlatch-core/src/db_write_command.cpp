#include "fenlatch_core/db_write_command.hpp"

#include <array>

#include "fenlatch_core/proto.hpp"

namespace fenlatch_core::db {

namespace {
namespace pb = fenlatch_core::proto;

constexpr std::array<pb::FieldSpec, 5> kFields = {{
    {1, "op_type", pb::Kind::Enum},
    {2, "key", pb::Kind::String},
    {3, "value", pb::Kind::String},
    {4, "path", pb::Kind::String},
    {5, "metadata_json", pb::Kind::String},
}};
constexpr pb::MessageSpec kSpec{"DbWriteCommand", kFields};
}  // namespace

DbWriteOp db_write_op_from_wire(std::int32_t value) {
  if (value >= 0 && value <= 3) return static_cast<DbWriteOp>(value);
  return DbWriteOp::ConfigKv;
}

const char* db_write_op_name(DbWriteOp op) {
  switch (op) {
    case DbWriteOp::ConfigKv:
      return "ConfigKv";
    case DbWriteOp::LocationAdd:
      return "LocationAdd";
    case DbWriteOp::LocationRemove:
      return "LocationRemove";
    case DbWriteOp::VaultUpdate:
      return "VaultUpdate";
  }
  return "ConfigKv";
}

std::string DbWriteCommand::encode() const {
  pb::Writer w;
  w.enumeration(1, op_type);
  w.string(2, key);
  w.string(3, value);
  w.string(4, path);
  w.string(5, metadata_json);
  return std::move(w).take();
}

Result<DbWriteCommand> DbWriteCommand::decode(std::string_view bytes) {
  DbWriteCommand cmd;
  auto err = pb::decode_message(bytes, kSpec,
                                [&](std::size_t index, const pb::FieldValue& v, int) -> std::optional<pb::DecodeError> {
                                  switch (index) {
                                    case 0: cmd.op_type = pb::as_int32(v); break;
                                    case 1: cmd.key = pb::as_string(v); break;
                                    case 2: cmd.value = pb::as_string(v); break;
                                    case 3: cmd.path = pb::as_string(v); break;
                                    case 4: cmd.metadata_json = pb::as_string(v); break;
                                  }
                                  return std::nullopt;
                                });
  if (err) return Error(err->message());
  return cmd;
}

}  // namespace fenlatch_core::db
