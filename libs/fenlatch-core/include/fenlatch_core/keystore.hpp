#pragma once
// The platform key store: one secret per (service, account), read, added and
// replaced. On macOS this is a generic-password item of the Keychain; here it
// is a file that only its owner can read, inside a folder that only its owner
// can enter, so the secret never shares the database's group access.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"

namespace fenlatch_core::keystore {

// The item's secret; nothing when no item exists. An error means the store
// could not be read (wrong owner or mode, a link where a folder or file
// should be, an I/O failure): the caller must not replace the item then.
Result<std::optional<std::string>> read_generic_password(std::string_view service,
                                                         std::string_view account);

// Adds the item, or replaces its secret when it exists. The new secret
// becomes visible at once and completely (written aside, then renamed).
Status store_generic_password(std::string_view service, std::string_view account,
                              std::string_view secret);

// The folder that holds the items: "keystore" inside the database folder,
// unless a test has chosen another root.
std::filesystem::path key_store_dir();

// Points the store at `root` (the folder that holds the items, created when
// missing) instead of the installation's folder; nullopt restores the
// default. A root that is a symbolic link or a file makes every access
// refuse, the way a tampered folder would.
void set_key_store_root_for_test(std::optional<std::filesystem::path> root);

}  // namespace fenlatch_core::keystore
