// The protobuf commands that reach the backup worker from outside: the same
// bytes are read as a bare backup trigger ("trigger.backup") and as the
// command envelope ("commands.node.>"). Each read either fails with the
// decoder's error or gives a command whose text is UTF-8 and that, encoded
// again, reads back to the same command.
// Links: snapwright_lib

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "control/remote_command.hpp"
#include "fenlatch_core/proto.hpp"
#include "fenlatch_core/utils.hpp"

namespace {

using namespace snapwright::control;
using fenlatch_core::proto::Writer;

void expect_utf8(const std::string& s) {
  if (!fenlatch_core::utils::is_valid_utf8(s)) std::abort();
}

std::string encode(const BackupTriggerCommand& c) {
  Writer w;
  w.string(1, c.job_id);
  w.string(2, c.node_id);
  w.string(3, c.secure_vault_id);
  for (const auto& d : c.source_directories) w.string_always(4, d);
  w.boolean(5, c.is_manual_trigger);
  return std::move(w).take();
}

std::string encode(const DbWriteCommand& c) {
  Writer w;
  w.int32(1, c.op_type);
  w.string(2, c.key);
  w.string(3, c.value_json);
  w.int64(4, c.timestamp_secs);
  return std::move(w).take();
}

std::string encode(const UpdateApplyCommand& c) {
  Writer w;
  w.string(1, c.target_version);
  w.string(2, c.download_url);
  w.string(3, c.binary_checksum);
  w.boolean(4, c.force_kill_backup_if_running);
  return std::move(w).take();
}

std::string encode(const VaultMaintenanceCommand& c) {
  Writer w;
  w.string(1, c.secure_vault_id);
  w.string(2, c.operation);
  w.int64(3, c.timeout_seconds);
  return std::move(w).take();
}

std::string encode(const ControlCommandPayload& p) {
  Writer w;
  w.string(1, p.command_id);
  w.string(2, p.issuer_id);
  w.int64(3, p.timestamp_secs);
  std::visit(
      [&](const auto& member) {
        using T = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<T, BackupTriggerCommand>) w.message(4, encode(member));
        if constexpr (std::is_same_v<T, DbWriteCommand>) w.message(5, encode(member));
        if constexpr (std::is_same_v<T, UpdateApplyCommand>) w.message(6, encode(member));
        if constexpr (std::is_same_v<T, VaultMaintenanceCommand>) w.message(7, encode(member));
      },
      p.command);
  return std::move(w).take();
}

void check_trigger(const BackupTriggerCommand& t) {
  expect_utf8(t.job_id);
  expect_utf8(t.node_id);
  expect_utf8(t.secure_vault_id);
  for (const auto& d : t.source_directories) expect_utf8(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto trigger = decode_backup_trigger(bytes)) {
    check_trigger(*trigger);
    auto again = decode_backup_trigger(encode(*trigger));
    if (!again || !(*again == *trigger)) std::abort();
  } else if (trigger.error().message.empty()) {
    std::abort();
  }

  if (auto payload = decode_control_command_payload(bytes)) {
    expect_utf8(payload->command_id);
    expect_utf8(payload->issuer_id);
    if (const auto* t = std::get_if<BackupTriggerCommand>(&payload->command)) check_trigger(*t);
    if (const auto* u = std::get_if<UpdateApplyCommand>(&payload->command)) {
      expect_utf8(u->target_version);
      expect_utf8(u->download_url);
      expect_utf8(u->binary_checksum);
    }
    auto again = decode_control_command_payload(encode(*payload));
    if (!again || !(*again == *payload)) std::abort();
  } else if (payload.error().message.empty()) {
    std::abort();
  }
  return 0;
}
