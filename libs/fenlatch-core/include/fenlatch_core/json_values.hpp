#pragma once
// Lenient reading of single values from a parsed JSON document (settings
// objects, cloud rows): a value counts only when it has the expected JSON
// type and range; anything else reads as absent, for the caller's fallback.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::lenient {

// The member `key` of an object; nullptr when absent or not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// The member when it is a JSON string (the empty one included).
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);
// A non-negative JSON integer that fits 64 bits (no fraction, no exponent).
std::optional<std::uint64_t> as_unsigned(const nlohmann::json* value);
// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> as_signed(const nlohmann::json* value);
// The first row of a successful answer that is a non-empty JSON array.
const nlohmann::json* first_row(const Result<nlohmann::json>& answer);

}  // namespace fenlatch_core::lenient
