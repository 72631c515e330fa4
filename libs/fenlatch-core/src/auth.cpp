#include "fenlatch_core/auth.hpp"

#include <chrono>
#include <vector>

#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::auth {

namespace {

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

// Deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t max_nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string decode_base64_url(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < s.size(); i += 4) {
    const unsigned char c0 = s[i], c1 = s[i + 1], c2 = s[i + 2], c3 = s[i + 3];
    if (c0 == '=') break;
    const std::uint32_t n = (static_cast<std::uint32_t>(b64_value(c0)) << 18) |
                            (static_cast<std::uint32_t>(b64_value(c1)) << 12) |
                            (static_cast<std::uint32_t>(b64_value(c2)) << 6) |
                            static_cast<std::uint32_t>(b64_value(c3));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (c2 != '=') out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (c3 != '=') out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::optional<std::string> decode_base64_url_to_string(std::string_view text) {
  std::string bytes = decode_base64_url(text);
  if (!utils::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  // Entering a 128th level of nesting is refused, as by the suite's peers.
  if (max_nesting(text) >= 128) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> get_jwt_payload_json(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return parse_json_strict(decode_base64_url(parts[1]));
}

bool is_token_expired_or_near_at(std::string_view token, std::uint64_t now_unix) {
  if (utils::trim(token).empty()) return true;
  const auto payload = get_jwt_payload_json(token);
  if (!payload || !payload->is_object()) return true;
  const auto it = payload->find("exp");
  if (it == payload->end() || !it->is_number_integer()) return true;
  if (it->is_number_unsigned()) {
    return now_unix + 300 >= it->get<std::uint64_t>();
  }
  const auto exp = it->get<std::int64_t>();
  if (exp < 0) return true;
  return now_unix + 300 >= static_cast<std::uint64_t>(exp);
}

bool is_token_expired_or_near(std::string_view token) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return is_token_expired_or_near_at(token, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

}  // namespace fenlatch_core::auth
