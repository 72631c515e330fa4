#pragma once
// The two local databases: where they live, how they are opened, their schema,
// and the local_config key/value store on top of them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/result.hpp"
#include "fenlatch_core/sqlite.hpp"

namespace fenlatch_core::db {

enum class DbKind : int { Backup = 0, Telemetry = 1 };

// 0 selects Backup; every other value selects Telemetry.
DbKind db_kind_from_int(int value);
// "secure_vault_backup_configuration.db" or "rmm_system_telemetry_state.db".
const char* db_file_name(DbKind kind);
// "Backup" or "Telemetry", as log lines name them.
const char* db_kind_name(DbKind kind);

inline constexpr const char* PRIMARY_DB_DIR = "/Library/Application Support/fenLatch";

// How long a connection waits for another's lock (the app's, another
// program's) before a statement fails with "database is locked".
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// $HOME/Library/Application Support/fenLatch, HOME's links resolved, or that
// path relative to the working directory when HOME is unset, empty or not
// valid UTF-8.
std::filesystem::path fallback_db_dir();

// The primary directory when it can be created and written (proved by
// creating and removing an empty ".write_test"), else the fallback, untested.
// Nothing on the way is followed through a link; a link there keeps the
// primary, whose open then refuses it.
std::filesystem::path resolve_db_path_with_fallback(const std::filesystem::path& primary,
                                                    const std::filesystem::path& fallback);

// The directory that holds both databases and the suite's other local files.
std::filesystem::path get_db_dir();
std::filesystem::path get_db_path_for(DbKind kind);

// Opens (creating when missing) the database of this kind with the suite's
// pragmas, modes and schema. The only way any program opens either file.
// Refused, with a log line, when a link stands anywhere on the way to the
// file, or when the file is not a plain file with a single name (whoever
// owns it). A companion SQLite opens at any time later ("-wal" and "-shm" on
// a connection's first read), by any connection of this process, is held to
// the same rule: its open fails, and the refusal is logged. Whatever stands
// at any of these names (a pipe, a socket, a device, a folder) is refused at
// once: no open or read waits on it.
Result<Connection> get_db_connection_for(DbKind kind);
// The same open sequence on an explicit file, for tools and tests.
Result<Connection> open_db_at(const std::filesystem::path& path);
// The database of this kind only when its file exists, opened as it is, with
// the same refusals: nothing is made or changed there, for a program that
// only reads it while others may be putting it in place.
Result<Connection> get_existing_db_connection_for(DbKind kind);

// SELECT value FROM local_config WHERE key = ?1, through the statement cache.
Result<std::optional<std::string>> get_config_val(Connection& conn, std::string_view key);
// One-shot read from the Backup database; every failure reads as no value.
std::optional<std::string> load_config_val(std::string_view key);
// INSERT OR REPLACE INTO local_config (key, value) VALUES (?1, ?2), through the
// statement cache.
Status set_config_val(Connection& conn, std::string_view key, std::string_view value);

}  // namespace fenlatch_core::db
