#pragma once
// local_config of the Backup database at its fixed place, for sandbox tests
// that prepare or inspect what the code under test reads and writes there.
// A failing database access fails the running test.

#include <optional>
#include <string>

namespace fenlatch_test {

void set_backup_config(const std::string& key, const std::string& value);
void remove_backup_config(const std::string& key);
// The stored value; nothing when the key is missing.
std::optional<std::string> backup_config(const std::string& key);

}  // namespace fenlatch_test
