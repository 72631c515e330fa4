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

// Whether restic reaches the address over the network: it names one of the
// backends that parse() keeps as they are (all but "local:"), or it is a
// bare http(s) web address. Leading and trailing blanks are ignored, as
// parse() ignores them.
bool names_network_backend(std::string_view address);

// The folder that a local repository address names, as the file system
// knows it: the trimmed address without a leading "local:" (which restic
// reads as the scheme, never as part of the path). Meant for addresses that
// do not name a network backend.
std::string local_folder(std::string_view address);

}  // namespace fenlatch_core::restic::uri
