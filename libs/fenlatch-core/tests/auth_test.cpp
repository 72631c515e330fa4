#include "fenlatch_core/auth.hpp"

#include <gtest/gtest.h>

#include "fenlatch_test/tokens.hpp"

namespace auth = fenlatch_core::auth;

namespace {
std::string token_with(const std::string& payload) { return fenlatch_test::token_with_payload(payload); }
}  // namespace

TEST(Base64Url, LenientDecoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"aGk", "hi"},
      {"aGk=", "hi"},
      {"aGk===", "hi"},  // already a multiple of 4 after one more "="
      {"-_8", "\xfb\xff"},
      {"+/8=", "\xfb\xff"},
      {"a*Zm", std::string("h\x06\x66", 3)},  // "*" counts as 0
      {"=abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::decode_base64_url(c.in), c.out) << c.in;
  EXPECT_EQ(auth::decode_base64_url_to_string("aGk"), "hi");
  EXPECT_FALSE(auth::decode_base64_url_to_string("_w").has_value()) << "0xFF is not UTF-8";
}

TEST(JwtPayload, ThreePartsAndStrictJson) {
  EXPECT_EQ(auth::get_jwt_payload_json(token_with(R"({"sub":"u"})"))->at("sub"), "u");
  EXPECT_TRUE(auth::get_jwt_payload_json(token_with("[1,2]"))->is_array());
  EXPECT_FALSE(auth::get_jwt_payload_json("a.b").has_value());
  EXPECT_FALSE(auth::get_jwt_payload_json(token_with("{}") + ".x").has_value());
  EXPECT_FALSE(auth::get_jwt_payload_json(token_with("{} x")).has_value());
  EXPECT_TRUE(auth::get_jwt_payload_json(token_with("{} \r\n\t")).has_value());
  EXPECT_FALSE(auth::get_jwt_payload_json(token_with(std::string(200, '[') + std::string(200, ']'))).has_value());
}

TEST(TokenExpiry, Table) {
  const std::uint64_t now = 1'800'000'000;
  struct Case {
    std::string name, token;
    bool expired;
  } cases[] = {
      {"empty", "", true},
      {"blank", "  \t\n", true},
      {"not a jwt", "abc", true},
      {"bad base64 payload", "a.!!!!.c", true},
      {"no exp", token_with(R"({"sub":"x"})"), true},
      {"payload not an object", token_with("1900000000"), true},
      {"negative exp", token_with(R"({"exp":-5})"), true},
      {"float exp", token_with(R"({"exp":1.9e9})"), true},
      {"string exp", token_with(R"({"exp":"1900000000"})"), true},
      {"already expired", token_with(R"({"exp":1700000000})"), true},
      {"exactly 300 s ahead", token_with(R"({"exp":1800000300})"), true},
      {"301 s ahead", token_with(R"({"exp":1800000301})"), false},
      {"far future", token_with(R"({"exp":18446744073709551615})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::is_token_expired_or_near_at(c.token, now), c.expired) << c.name;
  // The wall-clock form agrees for a token decades away.
  EXPECT_FALSE(auth::is_token_expired_or_near(token_with(R"({"exp":4000000000})")));
  EXPECT_TRUE(auth::is_token_expired_or_near(token_with(R"({"exp":1})")));
}
