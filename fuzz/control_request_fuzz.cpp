// A request on a control channel, as any local bus client may send it: any
// bytes either fail to read, or read to a request that, written out again as
// a JSON object, reads back to the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fenlatch_core/control.hpp"

namespace {

template <class T>
void put(nlohmann::json& doc, const char* key, const std::optional<T>& v) {
  if (v) doc[key] = *v;
}

// Every field under its own name; absent fields left out.
std::string write_request(const fenlatch_core::control::ControlRequest& r) {
  nlohmann::json doc = nlohmann::json::object();
  doc["token"] = r.token;
  doc["command"] = r.command;
  put(doc, "job_id", r.job_id);
  put(doc, "paths", r.paths);
  put(doc, "raw_vault_target_path", r.raw_vault_target_path);
  put(doc, "secure_vault_password", r.secure_vault_password);
  put(doc, "session_token", r.session_token);
  put(doc, "refresh_token", r.refresh_token);
  put(doc, "new_password", r.new_password);
  put(doc, "key_id", r.key_id);
  put(doc, "keep_last", r.keep_last);
  put(doc, "keep_daily", r.keep_daily);
  put(doc, "keep_weekly", r.keep_weekly);
  put(doc, "restic_args", r.restic_args);
  put(doc, "system_command", r.system_command);
  put(doc, "system_args", r.system_args);
  put(doc, "cache_path", r.cache_path);
  put(doc, "target_cache_dir", r.target_cache_dir);
  // Throws on text that is not UTF-8: the reader must never hand such text on.
  return doc.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = fenlatch_core::control::read_control_request(bytes);
  if (!request) {
    if (request.error().message.empty()) std::abort();
    return 0;
  }
  std::string text;
  try {
    text = write_request(*request);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  auto again = fenlatch_core::control::read_control_request(text);
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
