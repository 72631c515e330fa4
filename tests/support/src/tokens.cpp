#include "fenlatch_test/tokens.hpp"

namespace fenlatch_test {

std::string token_with_payload(const std::string& payload) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < payload.size(); i += 3) {
    const unsigned n = (unsigned char)payload[i] << 16 | (unsigned char)payload[i + 1] << 8 |
                       (unsigned char)payload[i + 2];
    out += {abc[n >> 18], abc[(n >> 12) & 63], abc[(n >> 6) & 63], abc[n & 63]};
  }
  if (payload.size() - i == 1) {
    const unsigned n = (unsigned char)payload[i] << 16;
    out += {abc[n >> 18], abc[(n >> 12) & 63]};
  } else if (payload.size() - i == 2) {
    const unsigned n = (unsigned char)payload[i] << 16 | (unsigned char)payload[i + 1] << 8;
    out += {abc[n >> 18], abc[(n >> 12) & 63], abc[(n >> 6) & 63]};
  }
  return "eyJhbGciOiJIUzI1NiJ9." + out + ".sig";
}

std::string access_token_expiring_at(std::uint64_t exp, const std::string& tag) {
  return token_with_payload(R"({"sub":")" + tag + R"(","exp":)" + std::to_string(exp) + "}");
}

}  // namespace fenlatch_test
