#include "fenlatch_core/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "fenlatch_core/log.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::db {
namespace fs = std::filesystem;

namespace {

// `applied_db_writes` is the database writer's own: for each row it writes
// through the bus, where the write it last applied sits in the bus stream, so
// that a redelivered older write is never applied over a newer one.
// `handled_commands` holds where each command a program's consumer handled
// sat in its stream (sequence and stored time), so that a command the bus
// server hands out again after it forgot the settle is settled unrun, and
// how many times a command's handling began (`takes`): a command whose
// handling kills its program comes back with a fresh delivery count from
// every consumer made anew, and only this count sees each attempt.
// `begun_batches` holds, for a program that applies its commands in
// batches, the batch it began last (first and last place in its stream):
// one found at a start never ended, and its commands are counted one by one.
constexpr const char* SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS local_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS backup_locations (
    path TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    deleted_at INTEGER,
    size_bytes INTEGER DEFAULT 0,
    vss_enabled INTEGER DEFAULT 0,
    missing_since INTEGER,
    macos_bookmark TEXT,
    windows_file_id TEXT
);
CREATE TABLE IF NOT EXISTS job_progress (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    percent_done REAL NOT NULL,
    bytes_done INTEGER NOT NULL,
    bytes_total INTEGER NOT NULL,
    files_done INTEGER NOT NULL,
    files_total INTEGER NOT NULL,
    current_file TEXT,
    active_folder_index INTEGER NOT NULL,
    folder_percent_done REAL NOT NULL,
    speed_bps INTEGER,
    eta_seconds INTEGER,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshot_metadata_cache (
    snapshot_id TEXT PRIMARY KEY,
    total_size_bytes INTEGER NOT NULL,
    file_count INTEGER NOT NULL,
    blob_count INTEGER NOT NULL,
    cached_source TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS repo_stats_history (
    timestamp TEXT PRIMARY KEY,
    total_restore_size INTEGER NOT NULL,
    total_raw_size INTEGER NOT NULL,
    saved_dedup_size INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS trg_soft_delete_backup_locations
BEFORE DELETE ON backup_locations
FOR EACH ROW
BEGIN
    UPDATE backup_locations
       SET status = 'archived', deleted_at = CAST(strftime('%s', 'now') AS INTEGER)
     WHERE path = OLD.path;
    SELECT RAISE(IGNORE);
END;
CREATE TABLE IF NOT EXISTS offline_mutation_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    method TEXT NOT NULL,
    table_name TEXT NOT NULL,
    filter_query TEXT,
    payload TEXT NOT NULL,
    retry_count INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS offline_telemetry_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    method TEXT NOT NULL,
    table_name TEXT NOT NULL,
    filter_query TEXT,
    payload TEXT NOT NULL,
    retry_count INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS applied_db_writes (
    target_table TEXT NOT NULL,
    row_key TEXT NOT NULL,
    stream_sequence INTEGER NOT NULL,
    stored_at_ns INTEGER NOT NULL,
    PRIMARY KEY (target_table, row_key)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS handled_commands (
    stream TEXT NOT NULL,
    stream_sequence INTEGER NOT NULL,
    stored_at_ns INTEGER NOT NULL,
    handled_at INTEGER NOT NULL,
    takes INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (stream, stream_sequence, stored_at_ns)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS begun_batches (
    stream TEXT PRIMARY KEY,
    first_sequence INTEGER NOT NULL,
    first_stored_at_ns INTEGER NOT NULL,
    last_sequence INTEGER NOT NULL,
    last_stored_at_ns INTEGER NOT NULL
) WITHOUT ROWID;
)SQL";

// Columns added to a table after files with it were made: the table, the
// column, and its definition. A file made before keeps its rows; each gets
// the definition's default.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};
// A command taken before its count was kept was taken at least once.
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"handled_commands", "takes", "INTEGER NOT NULL DEFAULT 1"},
};

// Adds the columns a file made before them lacks. Left to a later opening
// when the file takes no change now (the desktop app holds its lock, a
// read-only file): every reader of the tables keeps working meanwhile, and
// only what writes the new column waits for it. Another program adding the
// column at the same moment is no failure.
void add_missing_columns(Connection& conn) {
  for (const AddedColumn& added : ADDED_COLUMNS) {
    const std::string look = std::string("SELECT ") + added.column + " FROM " + added.table + " LIMIT 0";
    if (conn.prepare(look)) continue;
    const std::string alter =
        std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " + added.definition;
    (void)conn.exec(alter);
  }
}

constexpr const char* PRAGMA_SQL =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;";

constexpr fenlatch_core::log::Target DB_LOG{"fenlatch_core::db"};

int fchmod_retrying(int fd, mode_t mode) {
  int rc;
  do {
    rc = ::fchmod(fd, mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Programs of other users share the databases' folder (its group may write
// in it), so a name in it, or one on the way to it, may have been made a link
// to any file or folder; root must neither open nor change what such a link
// names. Said once per refusal, in the log, because the caller sees only the
// open's error.
void say_link_refused(const fs::path& link, const fs::path& database) {
  DB_LOG.error("[Tidemark DB] Refusing {}: {} is a symbolic link; what it names is left as it is", database.string(),
               link.string());
}

// Which name on the way to `database` is the link SQLite refused: the file's
// own, its folder's, or one further up.
fs::path refused_link(const fs::path& database) {
  for (fs::path p = database; !p.empty() && p.has_relative_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return p;
  }
  return database;
}

// A folder reached one name at a time from a fixed start, or where that
// stopped: at a link (`link` names it), or at anything else (both empty).
struct FolderWalk {
  utils::UniqueFd fd;
  fs::path link;
};

// Opens the folder `dir` one name at a time from the root (or from the
// working folder for a relative path), each name inside the folder opened
// before it and never through a link, so that no link anywhere on the way
// turns what follows to another place. With `create`, missing folders are
// made on the way (mode 0o777 under the umask).
FolderWalk open_folder_walk(const fs::path& dir, bool create) {
  constexpr int OPEN_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FolderWalk out;
  int at = ::open(dir.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return out;
  fs::path walked = dir.root_path();
  for (const fs::path& part : dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    walked /= part;
    int next = ::openat(at, name.c_str(), OPEN_FOLDER);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(at, name.c_str(), 0777) == 0 || errno == EEXIST) next = ::openat(at, name.c_str(), OPEN_FOLDER);
    }
    if (next < 0) {
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) out.link = walked;
      ::close(at);
      return out;
    }
    ::close(at);
    at = next;
  }
  return FolderWalk{utils::UniqueFd(at), fs::path()};
}

// Why the file `st` describes is not one the databases' files may be: a
// plain file with a single name. Its owner does not matter: the desktop app
// runs as the logged-in user, a member of the folder's group, and makes the
// files as often as any program of the suite. Another name (a hard link) may
// be anybody's file on the same volume, made by whoever may write in the
// folder; anything else (a pipe, a socket, a device, a folder) is never one
// SQLite could use, and a pipe would hold its open or its reads until a
// writer came. Empty when it is fine.
std::string why_not_ours(const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " names (a hard link)";
    return {};
  }
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "is a named pipe, not a plain file";
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a plain file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a plain file";
  if (S_ISDIR(st.st_mode)) return "is a folder, not a plain file";
  return "is not a plain file";
}

void say_not_ours_refused(const fs::path& file, const std::string& why, const fs::path& database) {
  DB_LOG.error("[Tidemark DB] Refusing {}: {} {}; it is left as it is", database.string(), file.string(), why);
}

// The names of the databases' files this process opens: the two fixed ones,
// and any other a tool opened through the open sequence. Every file SQLite
// opens in this process under one of these names, or a companion's, is
// looked at, whichever connection opens it and whenever in the connection's
// life it does: SQLite opens "-wal" and "-shm" on a connection's first read,
// which may come long after the open, and shares one "-shm" descriptor among
// all connections of the process to a database.
class WatchedNames {
 public:
  WatchedNames() : names_{"secure_vault_backup_configuration.db", "rmm_system_telemetry_state.db"} {}

  void add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& n : names_) {
      if (n == name) return;
    }
    names_.push_back(name);
  }

  // The database `name` belongs to (the name itself, or the one it is a
  // companion of); empty when it is none of the databases' files.
  std::string database_of(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& n : names_) {
      if (name == n) return n;
      if (name.size() > n.size() && name.substr(0, n.size()) == n) {
        const std::string_view suffix = name.substr(n.size());
        if (suffix == "-wal" || suffix == "-shm" || suffix == "-journal") return n;
      }
    }
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

WatchedNames& watched_names() {
  static WatchedNames names;
  return names;
}

// What SQLite's own opens of one database's files showed while that
// database is being opened on this thread. The files are looked at through
// the very descriptors SQLite opened, so that a name swapped between a look
// and the open cannot slip another file in; no descriptor of our own is
// opened, because closing one would drop the locks SQLite holds on the file
// in this process.
struct OpenWatch {
  std::string file_name;  // the database file's own name in its folder
  bool main_seen = false;
  struct stat main_file {};
  bool set_modes = true;  // give each file its mode
  // The first file refused (a companion, or the database's own when its open
  // failed because of what stands at its name), and why.
  fs::path refused;
  std::string refused_why;
};

thread_local OpenWatch* t_open_watch = nullptr;

using OpenCall = int (*)(const char*, int, int);
OpenCall g_sqlite_open = nullptr;

// Forces 0o660 on a file SQLite has just opened when its read/write bits
// differ (0o661 keeps its odd bit); a failure is ignored.
void force_file_mode(int fd, const struct stat& st) {
  if ((st.st_mode & 0666) != 0660) (void)fchmod_retrying(fd, 0660);
}

// The file this thread's last read-write open of a database's file refused
// and logged: SQLite tries a refused read-write open again at once
// read-only, and that second refusal of the same file goes unsaid.
thread_local std::string t_refused_just_now;

// Opens one of the databases' files for SQLite in the form that cannot wait
// and cannot reach through a link: without following a link at its name,
// without blocking (a pipe there would otherwise hold the open, or the
// read-only retry SQLite makes after a refusal, until a writer came), and
// never as a controlling terminal. Once the file is known to be a plain one,
// SQLite gets it back blocking, as it opened it. `st` is what the descriptor
// is; when the open fails, what is at the name, if anything (`looked` false).
int open_unwaiting(const char* path, int flags, int mode, struct stat& st, bool& looked) {
  const int fd = g_sqlite_open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    const int open_error = errno;
    // Only to say why: a pipe may be opened read-write only, a socket or a
    // link not at all, a folder not for writing.
    looked = false;
    if (::lstat(path, &st) != 0) st = {};
    errno = open_error;
    return -1;
  }
  looked = ::fstat(fd, &st) == 0;
  if (looked && S_ISREG(st.st_mode) && (flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) looked = false;
  }
  return fd;
}

// SQLite's "open", for every open in this process. A file of the databases'
// (by its name, in whatever folder) is opened in the form above and looked
// at through the opened descriptor before SQLite reads or writes a byte of
// it: a companion that is not a plain file with one name is refused at once
// (closed unread, the open fails with EPERM, and the refusal is logged), as
// SQLite would otherwise write it, truncate it, wait on it or hand it to the
// database's owner; so is any name an open fails at because something other
// than a plain file stands there. The database file itself, met while this
// thread opens it through the open sequence, is only looked at and given its
// mode: the opener refuses it before any statement, through SQLite, which
// closes its descriptor without dropping what other connections hold.
int watched_open(const char* path, int flags, int mode) {
  const char* slash = std::strrchr(path, '/');
  const std::string_view name = slash != nullptr ? slash + 1 : path;
  const std::string database = watched_names().database_of(name);
  if (database.empty()) return g_sqlite_open(path, flags, mode);
  const bool retried = (flags & O_ACCMODE) == O_RDONLY && t_refused_just_now == path;
  t_refused_just_now.clear();
  struct stat st {};
  bool looked = false;
  const int fd = open_unwaiting(path, flags, mode, st, looked);
  const bool is_main = name == database;
  std::string why;
  if (fd < 0) {
    if (!S_ISREG(st.st_mode) && st.st_mode != 0) why = why_not_ours(st);
    if (why.empty()) return fd;
  } else {
    why = looked ? why_not_ours(st) : std::string("cannot be looked at");
  }
  OpenWatch* watch = t_open_watch;
  if (watch != nullptr && watch->file_name == database) {
    if (is_main && fd >= 0) {
      watch->main_seen = looked;
      watch->main_file = st;
      if (why.empty() && watch->set_modes) force_file_mode(fd, st);
      // SQLite reads the file's first bytes within its open, which then
      // fails on anything but a plain file; the opener says why.
      if (!why.empty() && watch->refused.empty()) {
        watch->refused = path;
        watch->refused_why = why;
      }
      return fd;
    }
    if (why.empty()) {
      if (watch->set_modes) force_file_mode(fd, st);
      return fd;
    }
    if (watch->refused.empty()) {
      watch->refused = path;
      watch->refused_why = why;
    }
  } else if (why.empty()) {
    return fd;
  } else {
    if (!retried) {
      const std::string_view folder =
          slash != nullptr ? std::string_view(path, slash - path) : std::string_view();
      say_not_ours_refused(path, why, fs::path(folder) / database);
    }
    if ((flags & O_ACCMODE) != O_RDONLY) t_refused_just_now = path;
  }
  if (fd >= 0) ::close(fd);
  errno = EPERM;
  return -1;
}

// Puts `watched_open` in place of SQLite's own once per process; false when
// this SQLite offers no way to.
bool watch_sqlite_opens() {
  static const bool installed = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr)
      return false;
    g_sqlite_open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    if (g_sqlite_open == nullptr) return false;
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&watched_open)) == SQLITE_OK;
  }();
  return installed;
}

// In place before main runs, so that no open made earlier in the process,
// through the open sequence or not, can have opened a database's companion
// unlooked-at and left it shared with the connections that follow.
[[maybe_unused]] const bool g_watching_from_the_start = watch_sqlite_opens();

// Watches this thread's opens for as long as it lives.
class OpenWatchScope {
 public:
  explicit OpenWatchScope(OpenWatch& watch) : previous_(t_open_watch) { t_open_watch = &watch; }
  ~OpenWatchScope() { t_open_watch = previous_; }
  OpenWatchScope(const OpenWatchScope&) = delete;
  OpenWatchScope& operator=(const OpenWatchScope&) = delete;

 private:
  OpenWatch* previous_;
};

}  // namespace

DbKind db_kind_from_int(int value) { return value == 0 ? DbKind::Backup : DbKind::Telemetry; }

const char* db_file_name(DbKind kind) {
  return kind == DbKind::Backup ? "secure_vault_backup_configuration.db" : "rmm_system_telemetry_state.db";
}

const char* db_kind_name(DbKind kind) { return kind == DbKind::Backup ? "Backup" : "Telemetry"; }

fs::path fallback_db_dir() {
  const fs::path tail = fs::path("Library") / "Application Support" / "fenLatch";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !utils::is_valid_utf8(home)) return tail;
  // The user's home may be reached through links of their own (a home on
  // another volume, say); it is resolved once here, so that the way from it
  // to the databases can be walked refusing every link.
  char* resolved = ::realpath(home, nullptr);
  const fs::path base = resolved != nullptr ? fs::path(resolved) : fs::path(home);
  std::free(resolved);
  return base / tail;
}

fs::path resolve_db_path_with_fallback(const fs::path& primary, const fs::path& fallback) {
  FolderWalk dir = open_folder_walk(primary, /*create=*/true);
  // A link on the way is no reason to keep the databases elsewhere: the
  // primary stays, and its open refuses the link and says so.
  if (dir.fd.get() < 0) return dir.link.empty() ? fallback : primary;
  int probe;
  do {
    probe = ::openat(dir.fd.get(), ".write_test", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (probe < 0 && errno == EINTR);
  if (probe < 0) return fallback;
  ::close(probe);
  (void)::unlinkat(dir.fd.get(), ".write_test", 0);
  return primary;
}

fs::path get_db_dir() { return resolve_db_path_with_fallback(PRIMARY_DB_DIR, fallback_db_dir()); }

fs::path get_db_path_for(DbKind kind) { return get_db_dir() / db_file_name(kind); }

namespace {

// The suite's open sequence; without `make`, only an existing file is opened,
// as it is: nothing is made, no mode or setting is changed, and closing it
// leaves the write-ahead log to the programs that write.
Result<Connection> open_database(const fs::path& path, bool make) {
  if (!watch_sqlite_opens()) {
    return Error("unable to open database file: this SQLite lets no open be looked at", SQLITE_CANTOPEN);
  }
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // The folder is made, and given its mode, through the folder itself,
    // reached without following a link on the way; any other failure here
    // is left for SQLite's open to report.
    FolderWalk folder = open_folder_walk(parent, make);
    struct stat st {};
    if (folder.fd.get() >= 0) {
      if (make && ::fstat(folder.fd.get(), &st) == 0 && (st.st_mode & 0777) != 0770) {
        (void)fchmod_retrying(folder.fd.get(), 0770);
      }
    } else if (!folder.link.empty()) {
      say_link_refused(folder.link, path);
      return Error("unable to open database file: " + folder.link.string() + " is a symbolic link",
                   SQLITE_CANTOPEN_SYMLINK);
    }
  }

  watched_names().add(path.filename().native());
  OpenWatch watch;
  watch.file_name = path.filename().native();
  watch.set_modes = make;
  OpenWatchScope watching(watch);
  auto refused_file = [&]() -> Error {
    say_not_ours_refused(watch.refused, watch.refused_why, path);
    return Error("unable to open database file: " + watch.refused.string() + " " + watch.refused_why,
                 SQLITE_CANTOPEN);
  };

  // SQLite refuses a link anywhere on the path, and opens its "-wal" and
  // "-shm" companions without following one either.
  const int create = make ? SQLITE_OPEN_CREATE : 0;
  auto conn = Connection::open(
      path, SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!conn) {
    if (conn.error().code == SQLITE_CANTOPEN_SYMLINK) {
      say_link_refused(refused_link(path), path);
      return Error(conn.error().message + ": " + refused_link(path).string() + " is a symbolic link",
                   conn.error().code);
    }
    if (!watch.refused.empty()) return refused_file();
    return conn.error();
  }
  // SQLite has read at most the file's first bytes so far. A descriptor it
  // took over from an earlier connection of this process was looked at when
  // it was opened; the name is looked at again for its number of names.
  if (!watch.main_seen && ::lstat(path.c_str(), &watch.main_file) != 0) watch.main_file = {};
  if (const std::string why = why_not_ours(watch.main_file); !why.empty()) {
    say_not_ours_refused(path, why, path);
    return Error("unable to open database file: " + path.string() + " " + why, SQLITE_CANTOPEN);
  }

  // The busy timeout is armed before the pragma batch: switching to WAL needs
  // a lock, and a batch that meets another program's lock would otherwise
  // stop right there, leaving the connection with no busy timeout at all so
  // that the schema batch fails at once with "database is locked".
  sqlite3_busy_timeout(conn->raw(), BUSY_TIMEOUT_MS);
  if (!make) {
    (void)sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return std::move(conn).value();
  }
  (void)conn->exec(PRAGMA_SQL);
  if (!watch.refused.empty()) return refused_file();

  auto schema = conn->exec(SCHEMA_SQL);
  if (!watch.refused.empty()) return refused_file();
  if (!schema) return schema.error();
  add_missing_columns(*conn);
  return std::move(conn).value();
}

}  // namespace

Result<Connection> open_db_at(const fs::path& path) { return open_database(path, /*make=*/true); }

Result<Connection> get_db_connection_for(DbKind kind) { return open_db_at(get_db_path_for(kind)); }

Result<Connection> get_existing_db_connection_for(DbKind kind) {
  return open_database(get_db_path_for(kind), /*make=*/false);
}

Result<std::optional<std::string>> get_config_val(Connection& conn, std::string_view key) {
  auto stmt = conn.prepare_cached("SELECT value FROM local_config WHERE key = ?1");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind_text(1, key); !st) return st.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (!*row) return std::optional<std::string>{};
  const int type = stmt->column_type(0);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::optional<std::string>{};
  return std::optional<std::string>(utils::to_utf8_lossy(stmt->column_bytes(0)));
}

std::optional<std::string> load_config_val(std::string_view key) {
  std::printf("[Tidemark DB] Querying config key: %.*s\n", static_cast<int>(key.size()), key.data());
  std::fflush(stdout);
  // Callers treat every failure as "not configured"; the cause still reaches
  // the log so that a broken database is not mistaken for a missing setting.
  auto conn = get_db_connection_for(DbKind::Backup);
  if (!conn) {
    spdlog::error("[Tidemark DB] Could not open the Backup database to read '{}': {}", key,
                  conn.error().message);
    return std::nullopt;
  }
  auto value = get_config_val(*conn, key);
  if (!value) {
    spdlog::error("[Tidemark DB] Could not read config key '{}': {}", key, value.error().message);
    return std::nullopt;
  }
  return *value;
}

Status set_config_val(Connection& conn, std::string_view key, std::string_view value) {
  static const std::string sql = "INSERT OR REPLACE INTO local_config (key, value) VALUES (?1, ?2)";
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind_text(1, key); !st) return st;
  if (auto st = stmt->bind_text(2, value); !st) return st;
  return stmt->run();
}

}  // namespace fenlatch_core::db
