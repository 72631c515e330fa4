#include "fenlatch_core/restic/s3.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::restic::s3 {

namespace {

// A decimal port with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return port;
}

// The string as stored when it is a string with something besides blanks.
std::optional<std::string> non_blank_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (utils::trim(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

S3Credentials S3Credentials::from_ui_settings_text(std::string_view settings) {
  S3Credentials creds;
  const auto json = nlohmann::json::parse(settings, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return creds;
  auto member = [&](const char* key) -> const nlohmann::json* {
    const auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* v = member(key);
    return v == nullptr ? std::nullopt : non_blank_string(*v);
  };
  if (auto key = text("s3AccessKey")) creds.access_key_id = crypto::decrypt_credential(*key);
  if (auto key = text("s3SecretKey")) creds.secret_access_key = crypto::decrypt_credential(*key);
  creds.region = text("s3Region").value_or("");
  // A present "cachePath" decides, even when it is unusable.
  if (const auto* cache = member("cachePath")) {
    creds.cache_path = non_blank_string(*cache);
  } else if (const auto* custom = member("customCachePath")) {
    creds.cache_path = non_blank_string(*custom);
  }
  return creds;
}

S3Credentials S3Credentials::load_from_ui_settings() {
  const auto settings = db::load_config_val("ui_settings");
  if (!settings) return {};
  return from_ui_settings_text(*settings);
}

std::optional<Endpoint> parse_s3_endpoint(std::string_view endpoint) {
  std::string_view rest = utils::trim(endpoint);
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return std::nullopt;
  std::uint16_t port;
  if (colon != std::string_view::npos) {
    std::string_view piece = authority.substr(colon + 1);
    piece = piece.substr(0, piece.find(':'));
    port = parse_port(piece).value_or(443);
  } else {
    port = endpoint.starts_with("https") ? 443 : 80;
  }
  return Endpoint{std::string(host), port};
}

}  // namespace fenlatch_core::restic::s3
