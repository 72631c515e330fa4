#pragma once
// Access tokens shaped like the cloud's: three "."-separated parts whose
// middle one is the base64url (unpadded) of a JSON payload. Nothing checks
// the signature, so the tokens carry a fixed one.

#include <cstdint>
#include <string>

namespace fenlatch_test {

// A token whose payload part encodes `payload` exactly as given.
std::string token_with_payload(const std::string& payload);

// A token that expires at `exp` (Unix seconds); `tag` tells tokens apart.
std::string access_token_expiring_at(std::uint64_t exp, const std::string& tag = "user");

}  // namespace fenlatch_test
