// The database-write command as it arrives from the bus: any bytes either
// fail to decode with the decoder's error, or decode to a command whose
// encoding decodes to the same command and encodes to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenlatch_core/db_write_command.hpp"

namespace {

bool same(const fenlatch_core::db::DbWriteCommand& a, const fenlatch_core::db::DbWriteCommand& b) {
  return a.op_type == b.op_type && a.key == b.key && a.value == b.value && a.path == b.path &&
         a.metadata_json == b.metadata_json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fenlatch_core::db::DbWriteCommand;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto command = DbWriteCommand::decode(bytes);
  if (!command) {
    if (command.error().message.rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
    return 0;
  }
  (void)fenlatch_core::db::db_write_op_name(command->op());
  const std::string encoded = command->encode();
  auto again = DbWriteCommand::decode(encoded);
  if (!again || !same(*command, *again)) std::abort();
  if (again->encode() != encoded) std::abort();
  return 0;
}
