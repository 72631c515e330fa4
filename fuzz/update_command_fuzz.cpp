// The update command as it arrives on "apply.update" from outside the suite:
// any bytes either fail to decode with the decoder's error, or decode to a
// command whose texts are UTF-8, whose encoding reads back to the same
// command and encodes to the same bytes again, and that reads the same when
// the bytes come twice (a field given again replaces the earlier value).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenlatch_core/update_command.hpp"
#include "fenlatch_core/utils.hpp"

namespace {

void expect_utf8(const std::string& s) {
  if (!fenlatch_core::utils::is_valid_utf8(s)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update = fenlatch_core::update;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto command = update::decode_update_apply_command(bytes);
  if (!command) {
    if (command.error().message.rfind("failed to decode Protobuf message: ", 0) != 0) std::abort();
    return 0;
  }
  expect_utf8(command->target_version);
  expect_utf8(command->download_url);
  expect_utf8(command->binary_checksum);

  const std::string encoded = update::encode_update_apply_command(*command);
  auto again = update::decode_update_apply_command(encoded);
  if (!again || !(*again == *command)) std::abort();
  if (update::encode_update_apply_command(*again) != encoded) std::abort();

  const std::string twice = std::string(bytes) + std::string(bytes);
  auto doubled = update::decode_update_apply_command(twice);
  if (!doubled || !(*doubled == *command)) std::abort();
  return 0;
}
