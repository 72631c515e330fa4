// The watchdog's bus server configuration with the leaf link taken from
// three environment values (address, credentials path) and the token: the
// input holds the three texts separated by NUL bytes, as no environment value
// can hold one. Whatever they hold, the configuration's blocks stay balanced
// and its quoted strings are, in order, exactly the token, the leaf address
// and the credentials path that went in, then the link's fixed subject
// lists and the fleet-reply mapping, so no value can add a setting or change another; a value left out
// is reported. The address as it is logged keeps everything but the
// password.
// Links: overseer_lib

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bus_server.hpp"

namespace {

// The configuration language's double-quoted strings, unescaped, in text
// order; nothing when a string does not end or a block does not close.
std::optional<std::vector<std::string>> quoted_strings(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth < 0) return std::nullopt;
    }
    if (c != '"') continue;
    std::string s;
    for (++i;; ++i) {
      if (i >= text.size()) return std::nullopt;
      if (text[i] == '"') break;
      if (text[i] == '\\') {
        if (++i >= text.size()) return std::nullopt;
      }
      s += text[i];
    }
    out.push_back(std::move(s));
  }
  if (depth != 0) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    const auto nul = input.find('\0', start);
    if (nul == std::string_view::npos) break;
    parts.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  parts.emplace_back(input.substr(start));
  parts.resize(3);
  const std::string& token = parts[0];
  overseer::LeafSettings leaf{true, parts[1], parts[2]};

  const auto config = overseer::build_bus_config(token, leaf);
  const auto strings = quoted_strings(config.text);
  if (!strings) std::abort();
  std::vector<std::string> expected;
  if (!token.empty()) expected.push_back(token);
  if (config.leaf) expected.push_back(leaf.url);
  if (config.leaf_authenticated) expected.push_back(leaf.credentials_path);
  if (config.leaf) {
    for (const char* subject : overseer::LEAF_DENY_IMPORTS) expected.emplace_back(subject);
    for (const char* subject : overseer::LEAF_DENY_EXPORTS) expected.emplace_back(subject);
    // The mapping that keeps a client's own fleet replies on the node.
    expected.emplace_back("_FLEET_REPLY.>");
    expected.emplace_back("_FLEET_REPLY_LOCAL.>");
  }
  if (*strings != expected) std::abort();
  // Left out only with a report: the address when the link is wanted, the
  // credentials when given.
  const bool url_left_out = !leaf.url.empty() && !config.leaf;
  const bool creds_left_out = config.leaf && !leaf.credentials_path.empty() && !config.leaf_authenticated;
  if (config.errors.size() != static_cast<std::size_t>(url_left_out) + static_cast<std::size_t>(creds_left_out)) {
    std::abort();
  }
  if (leaf.url.empty() && config.leaf) std::abort();

  // The address as the start line logs it: the password between the user's
  // colon and the last "@" before the path is masked, everything else kept.
  const std::string logged = overseer::leaf_url_for_log(leaf.url);
  const auto scheme = leaf.url.find("://");
  const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t path = std::min(leaf.url.find_first_of("/?#", from), leaf.url.size());
  const std::string_view authority = std::string_view(leaf.url).substr(from, path - from);
  const auto at = authority.rfind('@');
  const auto colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    if (logged != leaf.url) std::abort();
  } else if (logged != leaf.url.substr(0, from + colon + 1) + "xxxxx" + leaf.url.substr(from + at)) {
    std::abort();
  }

  // How the leaf logs in, as the same line says it: one of four fixed
  // words, whatever the address holds, so no part of it (the password
  // included) can reach the log through them.
  const bool credentials = !leaf.credentials_path.empty();
  const std::string login = overseer::leaf_login_for_log(leaf.url, credentials);
  if (credentials && login != "authenticated") std::abort();
  if (login != "authenticated" && login != "authenticated by user and password" &&
      login != "authenticated by token" && login != "unauthenticated") {
    std::abort();
  }
  return 0;
}
