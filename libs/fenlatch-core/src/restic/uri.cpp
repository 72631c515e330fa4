#include "fenlatch_core/restic/uri.hpp"

#include <array>

#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::restic::uri {

namespace {

constexpr std::array<std::string_view, 9> BACKEND_PREFIXES = {"s3:",    "b2:",   "azure:", "gs:",   "rest:",
                                                              "sftp:", "rclone:", "swift:", "local:"};

// Drops empty path pieces, so doubled and trailing slashes disappear.
std::string collapse_slashes(std::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) {
      if (!out.empty()) out += '/';
      out.append(rest.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string FormattedResticUri::parse(std::string_view address) {
  const std::string_view trimmed = utils::trim(address);
  if (trimmed.empty()) return {};

  std::string result;
  bool has_backend = false;
  for (const auto prefix : BACKEND_PREFIXES) {
    if (trimmed.starts_with(prefix)) has_backend = true;
  }
  if (has_backend) {
    result = trimmed;
  } else if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    result = "s3:" + std::string(trimmed);
  } else {
    result = "local:" + std::string(trimmed);
  }

  for (const std::string_view scheme : {"s3:https://", "s3:http://"}) {
    if (result.starts_with(scheme)) {
      return std::string(scheme) + collapse_slashes(std::string_view(result).substr(scheme.size()));
    }
  }
  return result;
}

bool names_network_backend(std::string_view address) {
  const std::string_view trimmed = utils::trim(address);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return true;
  for (const auto prefix : BACKEND_PREFIXES) {
    if (prefix != "local:" && trimmed.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string> refuse_repository_address(std::string_view address) {
  const std::string_view trimmed = utils::trim(address);
  for (const std::string_view scheme : {"sftp:", "rclone:"}) {
    if (trimmed.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      const char c = trimmed[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == scheme[i];
    }
    if (same) return std::string("Repository address refused: an sftp or rclone repository would make restic run another program");
  }
  return std::nullopt;
}

std::string local_folder(std::string_view address) {
  std::string_view trimmed = utils::trim(address);
  if (trimmed.starts_with("local:")) trimmed.remove_prefix(6);
  return std::string(trimmed);
}

bool is_remote_vault_path(std::string_view path) { return names_network_backend(path); }

}  // namespace fenlatch_core::restic::uri
