#pragma once
// Repository addresses as restic takes them after "-r".

#include <optional>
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

// True when restic reaches the vault over the network: the one rule of
// names_network_backend (any backend but "local:", or a bare http(s)
// address), so that every caller classifies a vault the same way.
bool is_remote_vault_path(std::string_view path);

// The one rule for every repository address handed to restic: an address on
// a transport that restic reaches by starting another program (sftp runs
// ssh, rclone runs rclone), in any letter case and after leading blanks, is
// refused with this text before any engine starts; nothing for any other
// address. The text never repeats the address, which may hold credentials.
std::optional<std::string> refuse_repository_address(std::string_view address);

// The folder that a local repository address names, as the file system
// knows it: the trimmed address without a leading "local:" (which restic
// reads as the scheme, never as part of the path). Meant for addresses that
// do not name a network backend.
std::string local_folder(std::string_view address);

}  // namespace fenlatch_core::restic::uri
