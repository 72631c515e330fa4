// Texts on their way into a log line or a reply (restic's error output, an
// address a peer sent) with the credentials of web addresses masked: a
// password in an address that stands between spaces never survives, whatever
// surrounds it; a text without "://" comes back as it was; and masking a
// masked text changes nothing more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenlatch_core/debug_text.hpp"

namespace {
constexpr std::string_view PLANTED = "pl4nted-s3cret";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fenlatch_core::utils::mask_url_credentials;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = mask_url_credentials(text);
  if (text.find("://") == std::string_view::npos && masked != text) std::abort();
  if (mask_url_credentials(masked) != masked) std::abort();

  const std::string_view before = text.substr(0, size / 2);
  const std::string_view after = text.substr(size / 2);
  if (before.find(PLANTED) != std::string_view::npos || after.find(PLANTED) != std::string_view::npos) return 0;
  std::string planted(before);
  planted += " s3://key:";
  planted += PLANTED;
  planted += "@host/bucket ";
  planted += after;
  if (mask_url_credentials(planted).find(PLANTED) != std::string::npos) std::abort();
  return 0;
}
