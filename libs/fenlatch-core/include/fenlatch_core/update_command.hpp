#pragma once
// The update command: the protobuf message that names a new program build to
// install (on "apply.update", and as a member of the remote-command
// envelope).

#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/proto.hpp"
#include "fenlatch_core/result.hpp"

namespace fenlatch_core::update {

struct UpdateApplyCommand {
  std::string target_version;
  std::string download_url;
  // SHA-256 of the file as 64 lower-case hexadecimal digits.
  std::string binary_checksum;
  bool force_kill_backup_if_running = false;
  bool operator==(const UpdateApplyCommand&) const = default;
};

// Its field table, for messages that embed it.
extern const proto::MessageSpec UPDATE_APPLY_COMMAND_SPEC;

// Decodes `bytes` into `out`, merging with what is there (proto3: the later
// of a repeated scalar wins, unknown tags are skipped).
std::optional<proto::DecodeError> merge_update_apply_command(std::string_view bytes, UpdateApplyCommand& out,
                                                             int depth);

// The whole payload; the error is the decoder's description.
Result<UpdateApplyCommand> decode_update_apply_command(std::string_view bytes);

std::string encode_update_apply_command(const UpdateApplyCommand& command);

}  // namespace fenlatch_core::update
