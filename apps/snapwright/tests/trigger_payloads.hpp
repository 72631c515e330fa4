#pragma once
// Protobuf payloads of backup triggers and remote-command envelopes, built
// the way their senders build them, for the tests that feed them to the
// worker.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "control/remote_command.hpp"
#include "fenlatch_core/proto.hpp"

namespace snapwright_test {

inline std::string trigger_bytes(const snapwright::control::BackupTriggerCommand& t) {
  fenlatch_core::proto::Writer w;
  w.string(1, t.job_id);
  w.string(2, t.node_id);
  w.string(3, t.secure_vault_id);
  for (const auto& d : t.source_directories) w.string_always(4, d);
  w.boolean(5, t.is_manual_trigger);
  return std::move(w).take();
}

// An envelope with the given members (tag, encoded body), in order.
inline std::string envelope(std::initializer_list<std::pair<std::uint32_t, std::string>> members) {
  fenlatch_core::proto::Writer w;
  w.string(1, "cmd-1");
  w.int64(3, 1700000000);
  for (const auto& [tag, body] : members) w.message(tag, body);
  return std::move(w).take();
}

}  // namespace snapwright_test
