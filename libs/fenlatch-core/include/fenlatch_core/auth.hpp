#pragma once
// Access tokens (JWTs) are only read, never verified: their payload tells who
// the user is and when the token expires.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenlatch_core::auth {

// Lenient base64url: any padding, unknown characters count as 0. Never fails.
std::string decode_base64_url(std::string_view text);
// The decoded bytes when they are valid UTF-8.
std::optional<std::string> decode_base64_url_to_string(std::string_view text);
// The JSON payload of a token of exactly three "."-separated parts.
std::optional<nlohmann::json> get_jwt_payload_json(std::string_view token);
// True when the token is blank, unreadable, has no non-negative integer
// "exp", or expires within the next 300 seconds.
bool is_token_expired_or_near(std::string_view token);
// The same rule against an explicit clock (Unix seconds).
bool is_token_expired_or_near_at(std::string_view token, std::uint64_t now_unix);

// Parses one JSON document the way the suite's readers expect: at most 128
// levels of nesting, only white space after the value.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace fenlatch_core::auth
