// Repository addresses from requests and settings, before restic gets them:
// an address that names an sftp or rclone repository (any letter case, after
// any blanks) is always refused, whatever follows the scheme; an address is
// refused only when it names one of the two; and the refusal never carries
// the address it refused.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenlatch_core/restic/uri.hpp"

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fenlatch_core::restic::uri::refuse_repository_address;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string REFUSAL = refuse_repository_address("sftp:host:/srv").value_or("");
  if (REFUSAL.empty()) std::abort();

  if (auto refused = refuse_repository_address(text)) {
    const std::string l = lower(text);
    if (l.find("sftp:") == std::string::npos && l.find("rclone:") == std::string::npos) std::abort();
    if (*refused != REFUSAL) std::abort();
  }

  // The input's first bytes choose the blanks before the scheme, the scheme
  // and its letter case; the rest follows it.
  if (size < 2) return 0;
  static constexpr std::string_view BLANKS = " \t\n\r\f\v";
  std::string planted(data[0] % 4, BLANKS[data[0] % BLANKS.size()]);
  std::string scheme = (data[1] & 1) != 0 ? "sftp:" : "rclone:";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if ((data[1] >> (1 + i % 7)) & 1) scheme[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(scheme[i])));
  }
  planted += scheme;
  planted += text.substr(2);
  if (refuse_repository_address(planted) != REFUSAL) std::abort();
  return 0;
}
