#pragma once
// local_config of the databases at their fixed place, for sandbox tests
// that prepare or inspect what the code under test reads and writes there.
// A failing database access fails the running test.

#include <optional>
#include <string>
#include <vector>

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

// The desktop app at work on both databases at their fixed place: it runs
// as APP_USER, a member of the databases' folder's group (the folder is
// made, given that group and mode 0770 when missing), opens both databases
// through the same open sequence, stores `key` = `value` in each, and keeps
// both connections open, so that each database file and its "-wal" and
// "-shm" are the app's files (its user and group, mode 0660), as when the
// app was the first to open them. A failure fails the running test.
class DesktopApp {
 public:
  DesktopApp(const std::string& key, const std::string& value);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // What the app reads for `key` through its own open connection, as its
  // user; nothing when the key is missing (a failed read fails the test).
  std::optional<std::string> read(fenlatch_core::db::DbKind kind, const std::string& key);
  // Stores `key` = `value` through its own open connection, as its user.
  void write(fenlatch_core::db::DbKind kind, const std::string& key, const std::string& value);

 private:
  std::vector<fenlatch_core::db::Connection> conns_;  // Backup, Telemetry
};

}  // namespace fenlatch_test
