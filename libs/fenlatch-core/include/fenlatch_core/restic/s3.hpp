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
