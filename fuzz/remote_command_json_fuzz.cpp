// The JSON remote command (on the bus when a payload is no protobuf
// envelope, and in the cloud's command table): any text either fails to
// read, or gives a command that, written out again under its fields' own
// names, reads back to the same command.
// Links: snapwright_lib

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "control/remote_command.hpp"

namespace {

using namespace snapwright::control;
using nlohmann::json;

template <class T>
void put(json& body, const char* key, const std::optional<T>& v) {
  if (v) body[key] = *v;
}

std::string write(const RemoteCommand& command) {
  json doc = json::object();
  if (const auto* s = std::get_if<TriggerBackupRequest>(&command)) {
    json body = json::object();
    put(body, "backup_job_run_id", s->run_id);
    body["backup_job_id"] = s->job_id;
    put(body, "tenant_id", s->tenant_id);
    put(body, "configured_backup_engine_name", s->engine);
    body["raw_local_filesystem_source_paths"] = s->source_paths;
    doc["StartBackup"] = std::move(body);
  } else if (const auto* b = std::get_if<BrowsePathCommand>(&command)) {
    doc["BrowsePath"] = json{{"path", b->path}, {"query_id", b->query_id}};
  } else {
    doc["Maintenance"] = json{{"action", std::get<MaintenanceCommand>(command).action}};
  }
  // Throws on text that is not UTF-8: the reader must never hand such text on.
  return doc.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = read_remote_command(text);
  if (!command) {
    if (command.error().message.empty()) std::abort();
    return 0;
  }
  std::string again_text;
  try {
    again_text = write(*command);
  } catch (const json::exception&) {
    std::abort();
  }
  auto again = read_remote_command(again_text);
  if (!again || !(*again == *command)) std::abort();
  return 0;
}
