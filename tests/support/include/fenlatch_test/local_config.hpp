#pragma once
// local_config of the databases at their fixed place, for sandbox tests
// that prepare or inspect what the code under test reads and writes there.
// A failing database access fails the running test.

#include <optional>
#include <string>

#include "fenlatch_core/db.hpp"

namespace fenlatch_test {

void set_config(fenlatch_core::db::DbKind kind, const std::string& key, const std::string& value);
// The stored value; nothing when the key is missing.
std::optional<std::string> config(fenlatch_core::db::DbKind kind, const std::string& key);

// The same on the Backup database.

// A connection to it; a database that cannot be opened fails the running test
// and leaves the connection closed.
fenlatch_core::db::Connection open_backup_db();

void set_backup_config(const std::string& key, const std::string& value);
void remove_backup_config(const std::string& key);
// The stored value; nothing when the key is missing.
std::optional<std::string> backup_config(const std::string& key);

}  // namespace fenlatch_test
