#pragma once
// Object-store settings for restic: the keys, region and cache folder the
// desktop app keeps in its settings object, and endpoint parsing for the
// storage pre-check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fenlatch_core::restic::s3 {

// The object-store keys (decrypted), region and engine cache base that the
// desktop app keeps in "ui_settings". Missing, malformed or undecryptable
// values stay empty (or absent).
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::optional<std::string> cache_path;

  // Reads local_config "ui_settings"; never fails.
  static S3Credentials load_from_ui_settings();
  // The same from a settings text already read.
  static S3Credentials from_ui_settings_text(std::string_view settings);
};

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Host and port of an object-store endpoint address; nothing when it names
// no host. Without a port: 443 when the text as given starts with "https",
// else 80; an unreadable port gives 443.
std::optional<Endpoint> parse_s3_endpoint(std::string_view endpoint);

}  // namespace fenlatch_core::restic::s3
