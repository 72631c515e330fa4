#include "fenlatch_core/control.hpp"

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/json_document.hpp"
#include "fenlatch_core/process.hpp"

namespace fenlatch_core::control {

namespace {

using json::FieldKeys;
using json::Value;

enum class Type { Text, TextList, Count };

struct FieldDef {
  FieldKeys keys;
  Type type;
};

// In declaration order, which is also the order of the array form.
const std::array<FieldDef, 18> FIELDS = {{
    {{"token"}, Type::Text},
    {{"command"}, Type::Text},
    {{"job_id"}, Type::Text},
    {{"paths"}, Type::TextList},
    {{"raw_vault_target_path"}, Type::Text},
    {{"secure_vault_password", "repo_password"}, Type::Text},
    {{"session_token"}, Type::Text},
    {{"refresh_token"}, Type::Text},
    {{"new_password"}, Type::Text},
    {{"key_id"}, Type::Text},
    {{"keep_last"}, Type::Count},
    {{"keep_daily"}, Type::Count},
    {{"keep_weekly"}, Type::Count},
    {{"restic_args"}, Type::TextList},
    {{"system_command"}, Type::Text},
    {{"system_args"}, Type::TextList},
    {{"cache_path"}, Type::Text},
    {{"target_cache_dir"}, Type::Text},
}};
constexpr std::size_t REQUIRED_FIELDS = 2;
constexpr std::size_t MIN_ARRAY_FIELDS = 16;

std::string_view field_name(std::size_t i) { return *FIELDS[i].keys.begin(); }

// Stores one given value into the request's field `i`.
Status assign(ControlRequest& r, std::size_t i, const Value& v) {
  const auto name = field_name(i);
  if (v.is_null()) {
    if (i < REQUIRED_FIELDS) return Error("invalid type: null, expected a string for `" + std::string(name) + "`");
    return {};
  }
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
  std::optional<std::uint32_t> count;
  switch (FIELDS[i].type) {
    case Type::Text: {
      auto t = json::expect_string(v, name);
      if (!t) return t.error();
      text = std::move(*t);
      break;
    }
    case Type::TextList: {
      auto l = json::expect_string_list(v, name);
      if (!l) return l.error();
      list = std::move(*l);
      break;
    }
    case Type::Count: {
      auto n = json::expect_unsigned(v, name, UINT32_MAX);
      if (!n) return n.error();
      count = static_cast<std::uint32_t>(*n);
      break;
    }
  }
  switch (i) {
    case 0: r.token = std::move(*text); break;
    case 1: r.command = std::move(*text); break;
    case 2: r.job_id = std::move(text); break;
    case 3: r.paths = std::move(list); break;
    case 4: r.raw_vault_target_path = std::move(text); break;
    case 5: r.secure_vault_password = std::move(text); break;
    case 6: r.session_token = std::move(text); break;
    case 7: r.refresh_token = std::move(text); break;
    case 8: r.new_password = std::move(text); break;
    case 9: r.key_id = std::move(text); break;
    case 10: r.keep_last = count; break;
    case 11: r.keep_daily = count; break;
    case 12: r.keep_weekly = count; break;
    case 13: r.restic_args = std::move(list); break;
    case 14: r.system_command = std::move(text); break;
    case 15: r.system_args = std::move(list); break;
    case 16: r.cache_path = std::move(text); break;
    case 17: r.target_cache_dir = std::move(text); break;
    default: break;
  }
  return {};
}

Result<ControlRequest> from_object(const Value& doc) {
  std::array<FieldKeys, FIELDS.size()> keys;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) keys[i] = FIELDS[i].keys;
  auto picked = json::pick_fields(doc, keys);
  if (!picked) return picked.error();
  ControlRequest r;
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    const Value* v = (*picked)[i];
    if (v == nullptr) {
      if (i < REQUIRED_FIELDS) return Error("missing field `" + std::string(field_name(i)) + "`");
      continue;
    }
    if (auto st = assign(r, i, *v); !st) return st.error();
  }
  return r;
}

Result<ControlRequest> from_array(const Value& doc) {
  const auto n = doc.items.size();
  if (n < MIN_ARRAY_FIELDS || n > FIELDS.size()) {
    return Error("invalid length " + std::to_string(n) + ", expected struct ControlRequest with " +
                 std::to_string(MIN_ARRAY_FIELDS) + " to " + std::to_string(FIELDS.size()) + " elements");
  }
  ControlRequest r;
  for (std::size_t i = 0; i < n; ++i) {
    if (auto st = assign(r, i, doc.items[i]); !st) return st.error();
  }
  return r;
}

}  // namespace

Result<ControlRequest> read_control_request(std::string_view bytes) {
  auto doc = json::read_document(bytes);
  if (!doc) return doc.error();
  if (doc->is_object()) return from_object(*doc);
  if (doc->is_array()) return from_array(*doc);
  return Error("invalid type, expected struct ControlRequest");
}

std::string write_control_response(const ControlResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = response.success;
  if (response.status) out["status"] = *response.status;
  if (response.message) out["message"] = *response.message;
  if (response.error) out["error"] = *response.error;
  if (response.stats) out["stats"] = *response.stats;
  if (response.raw_vault_target_path) out["raw_vault_target_path"] = *response.raw_vault_target_path;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool tokens_match(std::string_view given, std::string_view expected) {
  // Comparing fixed-size digests hides the lengths as well as the contents.
  const auto a = crypto::sha256(given);
  const auto b = crypto::sha256(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void schedule_delayed_exit(std::function<void()> before_exit) {
  std::thread([before_exit = std::move(before_exit)] {
    std::this_thread::sleep_for(DELAYED_EXIT_PAUSE);
    if (before_exit) before_exit();
    // No unwinding follows: the programs the process started are ended here.
    process::kill_running_children();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace fenlatch_core::control
