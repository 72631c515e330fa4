#pragma once
// The documents of the request/reply control channels on the local bus
// (the backup worker's and the elevated helper's): the request the desktop
// app sends, the reply it gets back, the token check both channels make and
// the delayed exit of their "shutdown" command.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::control {

struct ControlRequest {
  std::string token;
  std::string command;
  std::optional<std::string> job_id;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> raw_vault_target_path;
  // Also accepted under the key "repo_password".
  std::optional<std::string> secure_vault_password;
  std::optional<std::string> session_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> new_password;
  std::optional<std::string> key_id;
  std::optional<std::uint32_t> keep_last;
  std::optional<std::uint32_t> keep_daily;
  std::optional<std::uint32_t> keep_weekly;
  std::optional<std::vector<std::string>> restic_args;
  std::optional<std::string> system_command;
  std::optional<std::vector<std::string>> system_args;
  std::optional<std::string> cache_path;
  std::optional<std::string> target_cache_dir;

  bool operator==(const ControlRequest&) const = default;
};

// Reads the bytes of one bus message: exactly one JSON object (or the array
// form: the field values in declaration order, 16 to 18 of them), optionally
// followed by white space. "token" and "command" are required strings; every
// other key may be absent or null; unknown keys are skipped with whatever
// value they hold; a key given twice (also "repo_password" beside
// "secure_vault_password") makes the request unreadable, as does a value of
// the wrong type or a retention count outside 0..4294967295.
Result<ControlRequest> read_control_request(std::string_view bytes);

struct ControlResponse {
  bool success = false;
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<std::string> error;
  // Kept in insertion order, so records keep their own key order.
  std::optional<nlohmann::ordered_json> stats;
  std::optional<std::string> raw_vault_target_path;

  static ControlResponse ok() { return ControlResponse{.success = true}; }
  static ControlResponse ok_message(std::string text) {
    return ControlResponse{.success = true, .message = std::move(text)};
  }
  static ControlResponse ok_status(std::string text) {
    return ControlResponse{.success = true, .status = std::move(text)};
  }
  static ControlResponse failure(std::string text) {
    return ControlResponse{.success = false, .error = std::move(text)};
  }
};

// Compact JSON, keys in the order success, status, message, error, stats,
// raw_vault_target_path; unset keys are left out (never null). Text that is
// not UTF-8 (an engine's output, say) is written with replacement characters.
std::string write_control_response(const ControlResponse& response);

// The backup worker's reply to a request it cannot read.
inline constexpr std::string_view BAD_REQUEST_REPLY =
    R"({"success":false,"error":"Bad Request: Invalid JSON request payload"})";

// Compares a caller's token with the installation's in time that depends on
// neither text, so the answer time reveals nothing about how much of a guess
// was right.
bool tokens_match(std::string_view given, std::string_view expected);

// The pause between a "shutdown" reply and the end of the process.
inline constexpr auto DELAYED_EXIT_PAUSE = std::chrono::milliseconds(100);

// Returns at once; DELAYED_EXIT_PAUSE later, on a thread of its own (so a
// busy runtime cannot hold it up), runs `before_exit` when given and ends the
// process with exit status 0, without any other clean-up.
void schedule_delayed_exit(std::function<void()> before_exit = {});

}  // namespace fenlatch_core::control
