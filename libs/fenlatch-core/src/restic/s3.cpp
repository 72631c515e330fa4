#include "fenlatch_core/restic/s3.hpp"

#include <charconv>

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

}  // namespace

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
