#pragma once
// The database-write command of the bus ("db.write.backup" /
// "db.write.telemetry"): proto3 fields 1 op_type, 2 key, 3 value, 4 path,
// 5 metadata_json.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::db {

enum class DbWriteOp : std::int32_t {
  ConfigKv = 0,
  LocationAdd = 1,
  LocationRemove = 2,
  VaultUpdate = 3,
};

// 0 to 3 as named; any other value (above 3 or negative) acts as ConfigKv.
DbWriteOp db_write_op_from_wire(std::int32_t value);
// "ConfigKv", "LocationAdd", "LocationRemove", "VaultUpdate".
const char* db_write_op_name(DbWriteOp op);

struct DbWriteCommand {
  // Kept as received so that unknown operations survive a round trip.
  std::int32_t op_type = 0;
  std::string key;
  std::string value;
  std::string path;
  std::string metadata_json;

  DbWriteOp op() const { return db_write_op_from_wire(op_type); }

  std::string encode() const;
  // Error::message is the full decoder text, e.g. "failed to decode Protobuf
  // message: DbWriteCommand.op_type: invalid varint".
  static Result<DbWriteCommand> decode(std::string_view bytes);
};

}  // namespace fenlatch_core::db
