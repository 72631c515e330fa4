// Access tokens as the cloud or the key store hands them over: any text
// either has a readable JSON payload or counts as expired, and the expiry
// rule follows the payload's "exp".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenlatch_core/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = fenlatch_core::auth;
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  // A clock from 1970 to about 2100.
  std::uint64_t now = 0;
  for (std::size_t i = 0; i < size && i < 4; ++i) now = (now << 8) | data[i];
  now %= 4102444800ull;

  const auto payload = auth::get_jwt_payload_json(token);
  const bool expired = auth::is_token_expired_or_near_at(token, now);
  if (!payload && !expired) std::abort();
  if (payload && payload->is_object()) {
    const auto exp = payload->find("exp");
    if (exp != payload->end() && exp->is_number_unsigned() && !expired &&
        exp->get<std::uint64_t>() <= now + 300)
      std::abort();
  }
  (void)auth::decode_base64_url_to_string(token);
  (void)auth::parse_json_strict(token);
  return 0;
}
