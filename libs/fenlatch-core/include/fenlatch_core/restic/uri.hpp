#pragma once
// Repository addresses as restic takes them after "-r".

#include <string>
#include <string_view>

namespace fenlatch_core::restic::uri {

struct FormattedResticUri {
  // A stored repository location (folder path, bare object-store web address
  // or an address that already names a backend) in the form restic accepts.
  // Never fails; blank input gives the empty text.
  static std::string parse(std::string_view address);
};

}  // namespace fenlatch_core::restic::uri
