#include "fenlatch_core/update_command.hpp"

#include <array>

namespace fenlatch_core::update {

namespace pb = proto;

namespace {

constexpr std::array<pb::FieldSpec, 4> UPDATE_FIELDS = {{
    {1, "target_version", pb::Kind::String},
    {2, "download_url", pb::Kind::String},
    {3, "binary_checksum", pb::Kind::String},
    {4, "force_kill_backup_if_running", pb::Kind::Bool},
}};

}  // namespace

constinit const pb::MessageSpec UPDATE_APPLY_COMMAND_SPEC{"UpdateApplyCommand", UPDATE_FIELDS};

std::optional<pb::DecodeError> merge_update_apply_command(std::string_view bytes, UpdateApplyCommand& out,
                                                          int depth) {
  return pb::decode_message(
      bytes, UPDATE_APPLY_COMMAND_SPEC,
      [&](std::size_t i, const pb::FieldValue& v, int) -> std::optional<pb::DecodeError> {
        switch (i) {
          case 0:
            out.target_version = pb::as_string(v);
            break;
          case 1:
            out.download_url = pb::as_string(v);
            break;
          case 2:
            out.binary_checksum = pb::as_string(v);
            break;
          case 3:
            out.force_kill_backup_if_running = pb::as_bool(v);
            break;
        }
        return std::nullopt;
      },
      depth);
}

Result<UpdateApplyCommand> decode_update_apply_command(std::string_view bytes) {
  UpdateApplyCommand out;
  if (auto err = merge_update_apply_command(bytes, out, 0)) return Error(err->message());
  return out;
}

std::string encode_update_apply_command(const UpdateApplyCommand& command) {
  pb::Writer w;
  w.string(1, command.target_version);
  w.string(2, command.download_url);
  w.string(3, command.binary_checksum);
  w.boolean(4, command.force_kill_backup_if_running);
  return std::move(w).take();
}

}  // namespace fenlatch_core::update
