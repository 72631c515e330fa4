// The local databases at their fixed paths, inside the private sandbox.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/foreign_user.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/planted_file.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using fenlatch_test::ScopedEnv;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> schema_rows(db::Connection& c) {
  auto st = c.prepare("SELECT type || ':' || name || ':' || sql FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(st.ok());
  std::vector<std::string> rows;
  while (true) {
    auto r = st->step();
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !*r) break;
    rows.push_back(st->column_bytes(0));
  }
  return rows;
}

class DbSandbox : public ::testing::Test {
 protected:
  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }
};

}  // namespace

TEST_F(DbSandbox, PrimaryDirectoryIsCreatedUsedAndLeftWithoutProbe) {
  const fs::path dir = db::PRIMARY_DB_DIR;
  ASSERT_FALSE(fs::exists(dir));
  const fs::path path = db::get_db_path_for(db::DbKind::Backup);
  EXPECT_EQ(path, dir / "secure_vault_backup_configuration.db");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".write_test"));
  EXPECT_EQ(db::get_db_path_for(db::db_kind_from_int(1)), dir / "rmm_system_telemetry_state.db");
  EXPECT_EQ(db::get_db_path_for(db::db_kind_from_int(7)), dir / "rmm_system_telemetry_state.db");
}

TEST_F(DbSandbox, FirstOpenCreatesSchemaAndModesSecondOpenChangesNothing) {
  std::vector<std::string> first;
  {
    auto c = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(c.ok()) << c.error().message;
    ASSERT_TRUE(db::set_config_val(*c, "k", "v").ok());
    first = schema_rows(*c);
  }
  const fs::path dir = db::PRIMARY_DB_DIR;
  const fs::path file = dir / "secure_vault_backup_configuration.db";
  EXPECT_EQ(mode_of(dir), 0770u);
  EXPECT_EQ(mode_of(file), 0660u);

  // Loosen the modes; the next open puts them back (0o661 keeps its odd bit).
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto c = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(mode_of(file), 0660u);
  EXPECT_EQ(mode_of(fs::path(file.string() + "-wal")), 0660u);
  EXPECT_EQ(schema_rows(*c), first);
  auto v = db::get_config_val(*c, "k");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value_or(""), "v");

  ASSERT_EQ(::chmod(file.c_str(), 0661), 0);
  ASSERT_TRUE(db::get_db_connection_for(db::DbKind::Backup).ok());
  EXPECT_EQ(mode_of(file), 0661u);

  const std::vector<std::string> expected_names = {"applied_db_writes",
                                                   "backup_locations",
                                                   "begun_batches",
                                                   "handled_commands",
                                                   "job_progress",
                                                   "local_config",
                                                   "offline_mutation_queue",
                                                   "offline_telemetry_queue",
                                                   "repo_stats_history",
                                                   "snapshot_metadata_cache",
                                                   "trg_soft_delete_backup_locations"};
  for (const auto& name : expected_names) {
    bool found = false;
    for (const auto& row : first) found = found || row.find(":" + name + ":") != std::string::npos;
    EXPECT_TRUE(found) << name;
  }
}

TEST_F(DbSandbox, OlderSchemaKeepsItsColumns) {
  const fs::path dir = db::PRIMARY_DB_DIR;
  fs::create_directories(dir);
  {
    auto raw = db::Connection::open(dir / "secure_vault_backup_configuration.db",
                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw->exec("CREATE TABLE local_config (key TEXT PRIMARY KEY, value TEXT NOT NULL, extra TEXT);").ok());
  }
  auto c = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(c.ok());
  auto st = c->prepare("SELECT extra FROM local_config");
  EXPECT_TRUE(st.ok()) << "the open must not alter an existing table";
}

TEST_F(DbSandbox, SoftDeleteTriggerArchivesAndJobProgressHoldsOneRow) {
  auto c = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->exec("INSERT INTO backup_locations (path, created_at) VALUES ('/Users/a', 1)").ok());
  auto del = c->prepare("DELETE FROM backup_locations WHERE path = ?1");
  ASSERT_TRUE(del.ok());
  ASSERT_TRUE(del->bind_text(1, "/Users/a").ok());
  EXPECT_TRUE(del->run().ok());

  auto q = c->prepare("SELECT status, deleted_at, created_at FROM backup_locations WHERE path = '/Users/a'");
  ASSERT_TRUE(q.ok());
  auto row = q->step();
  ASSERT_TRUE(row.ok() && *row) << "the row must survive the delete";
  EXPECT_EQ(q->column_bytes(0), "archived");
  EXPECT_GT(q->column_int64(1), 1700000000);
  EXPECT_EQ(q->column_int64(2), 1);

  const char* progress =
      "INSERT INTO job_progress (id, percent_done, bytes_done, bytes_total, files_done, files_total,"
      " active_folder_index, folder_percent_done, updated_at) VALUES (%d, 0, 0, 0, 0, 0, 0, 0, 'now')";
  char sql[512];
  std::snprintf(sql, sizeof sql, progress, 1);
  EXPECT_TRUE(c->exec(sql).ok());
  std::snprintf(sql, sizeof sql, progress, 2);
  auto bad = c->exec(sql);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("CHECK constraint failed"), std::string::npos) << bad.error().message;
}

// Links where the open sequence would reach through them: at the folder's
// name and at a companion's. What they name keeps its mode and content.
TEST_F(DbSandbox, LinksAtTheFolderOrACompanionAreNotFollowed) {
  const fs::path dir = db::PRIMARY_DB_DIR;
  const fs::path elsewhere = "/tmp/elsewhere";
  const fs::path file = dir / "secure_vault_backup_configuration.db";
  {
    SCOPED_TRACE("a link at the folder's name");
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    fs::create_directories(dir.parent_path());
    fs::create_directory_symlink(elsewhere, dir);
    auto c = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().message.find(dir.string() + " is a symbolic link"), std::string::npos) << c.error().message;
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(dir);
  }
  // A hard link must stand on the volume of the file it names: /Library's.
  const fs::path victim = "/Library/victim";
  fenlatch_test::write_file(victim, "root's own text");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "a hard link at a companion's name" : "a link at a companion's name");
    ASSERT_TRUE(db::get_db_connection_for(db::DbKind::Backup).ok());
    for (const char* ext : {"-wal", "-shm"}) {
      const fs::path companion = file.string() + ext;
      fs::remove(companion);
      if (hard) {
        fs::create_hard_link(victim, companion);
      } else {
        fs::create_symlink(victim, companion);
      }
    }
    {
      auto c = db::get_db_connection_for(db::DbKind::Backup);
      if (c.ok()) (void)db::set_config_val(*c, "k", "v");
      if (hard) {
        ASSERT_FALSE(c.ok());
        EXPECT_NE(c.error().message.find("has 3 names (a hard link)"), std::string::npos) << c.error().message;
      }
    }
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(fenlatch_test::read_file(victim), "root's own text");
    for (const char* ext : {"-wal", "-shm"}) fs::remove(file.string() + ext);
  }
}

// The desktop app, as another member of the folder's group, made both
// databases and holds them open, so that each file and its "-wal" and "-shm"
// are its own: every way this process opens them reads what the app stored
// and writes there, and the app reads what was written.
TEST_F(DbSandbox, FilesAnotherMemberOfTheFoldersGroupMadeAreOpenedReadAndWritten) {
  fenlatch_test::DesktopApp app("made_by", "app");
  const fs::path dir = db::PRIMARY_DB_DIR;
  for (const db::DbKind kind : {db::DbKind::Backup, db::DbKind::Telemetry}) {
    for (const char* ext : {"", "-wal", "-shm"}) {
      const fs::path p = dir / (std::string(db::db_file_name(kind)) + ext);
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, fenlatch_test::APP_USER) << p;
      EXPECT_EQ(st.st_gid, fenlatch_test::APP_USER) << p;
      EXPECT_EQ(st.st_mode & 0777, 0660u) << p;
    }
  }
  struct Case {
    const char* what;
    db::DbKind kind;
    std::function<fenlatch_core::Result<db::Connection>()> open;
  };
  const Case cases[] = {
      {"the Backup database", db::DbKind::Backup,
       [] { return db::get_db_connection_for(db::DbKind::Backup); }},
      {"the Telemetry database", db::DbKind::Telemetry,
       [] { return db::get_db_connection_for(db::DbKind::Telemetry); }},
      {"the Backup database opened as it is", db::DbKind::Backup,
       [] { return db::get_existing_db_connection_for(db::DbKind::Backup); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "written_" + std::to_string(++n);
    {
      auto conn = c.open();
      ASSERT_TRUE(conn.ok()) << conn.error().message;
      auto v = db::get_config_val(*conn, "made_by");
      ASSERT_TRUE(v.ok()) << v.error().message;
      EXPECT_EQ(v->value_or("<none>"), "app");
      auto st = db::set_config_val(*conn, key, "root");
      EXPECT_TRUE(st.ok()) << st.error().message;
    }
    EXPECT_EQ(app.read(c.kind, key).value_or("<none>"), "root");
  }
  SCOPED_TRACE("a one-shot settings read");
  EXPECT_EQ(db::load_config_val("made_by").value_or("<none>"), "app");
}

// A hard link at "-wal" or at "-shm" (a member of the folder's group may
// link a file it does not own there) met by every kind of open: a plain open
// of SQLite's own earlier in the process, the Backup database opened as it
// is and then read (SQLite opens both companions only on that first read),
// and a one-shot settings read. Each is refused and says so, and the linked
// file keeps its content and size; a refused plain open leaves no companion
// behind for the later opens to share.
TEST_F(DbSandbox, AHardLinkAtACompanionIsRefusedWheneverAndByWhicheverOpenMeetsIt) {
  const fs::path file = fs::path(db::PRIMARY_DB_DIR) / "secure_vault_backup_configuration.db";
  // A hard link must stand on the volume of the file it names: /Library's.
  const fs::path victim = "/Library/victim";
  const std::string text = "root's own text";
  for (const char* ext : {"-wal", "-shm"}) {
    SCOPED_TRACE(std::string("a hard link at ") + ext);
    fs::remove_all(db::PRIMARY_DB_DIR);
    fs::remove(victim);
    {
      auto c = db::get_db_connection_for(db::DbKind::Backup);
      ASSERT_TRUE(c.ok()) << c.error().message;
      ASSERT_TRUE(db::set_config_val(*c, "k", "v").ok());
    }
    const fs::path companion = file.string() + ext;
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    fenlatch_test::write_file(victim, text);
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    ASSERT_EQ(::link(victim.c_str(), companion.c_str()), 0) << std::strerror(errno);
    const std::string refusal =
        "[Tidemark DB] Refusing " + file.string() + ": " + companion.string() + " has 2 names (a hard link)";

    // Kept open while the suite's own opens follow.
    auto plain = db::Connection::open(file, SQLITE_OPEN_READWRITE);
    {
      SCOPED_TRACE("a plain open of SQLite's own");
      ASSERT_TRUE(plain.ok()) << plain.error().message;
      fenlatch_test::LogCapture logs;
      auto v = db::get_config_val(*plain, "k");
      EXPECT_FALSE(v.ok());
      EXPECT_TRUE(logs.has(spdlog::level::err, refusal)) << logs.text();
      EXPECT_TRUE(fenlatch_test::read_file(victim) == text) << "now " << fs::file_size(victim) << " bytes";
    }
    {
      SCOPED_TRACE("the Backup database opened as it is, then read");
      fenlatch_test::LogCapture logs;
      auto c = db::get_existing_db_connection_for(db::DbKind::Backup);
      ASSERT_TRUE(c.ok()) << c.error().message;
      EXPECT_FALSE(c->exec("BEGIN IMMEDIATE").ok());
      EXPECT_FALSE(db::get_config_val(*c, "k").ok());
      EXPECT_TRUE(logs.has(spdlog::level::err, refusal)) << logs.text();
      EXPECT_TRUE(fenlatch_test::read_file(victim) == text) << "now " << fs::file_size(victim) << " bytes";
    }
    {
      SCOPED_TRACE("a one-shot settings read");
      fenlatch_test::LogCapture logs;
      EXPECT_FALSE(db::load_config_val("k").has_value());
      EXPECT_TRUE(logs.has(spdlog::level::err, refusal)) << logs.text();
    }
    EXPECT_TRUE(fenlatch_test::read_file(victim) == text) << "now " << fs::file_size(victim) << " bytes";
    EXPECT_EQ(fs::file_size(victim), text.size());
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(fs::hard_link_count(victim), 2u);
  }
}

// The record locks this process holds on the file `p`, as the kernel lists
// them (its own count of them).
std::size_t locks_held_on(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  std::istringstream lines(fenlatch_test::read_file("/proc/locks"));
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::size_t held = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, where;
    fields >> id >> kind >> mode >> access >> pid >> where;
    if (kind == "POSIX" && pid == std::to_string(::getpid()) && where.size() > inode.size() &&
        where.compare(where.size() - inode.size(), inode.size(), inode) == 0) {
      ++held;
    }
  }
  return held;
}

// A second name given to the database while connections of this process
// hold it: later opens are refused, whether SQLite opens the file anew or
// takes over the descriptor a closed connection left it, and the refusals
// cost the open connection none of its locks (no descriptor of the file is
// closed under it); once the name is gone the file opens again.
TEST_F(DbSandbox, ASecondNameGivenWhileOpenRefusesLaterOpens) {
  const fs::path file = fs::path(db::PRIMARY_DB_DIR) / "secure_vault_backup_configuration.db";
  auto holder = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  ASSERT_TRUE(db::set_config_val(*holder, "k", "1").ok());
  // A read kept open holds its locks until it ends.
  ASSERT_TRUE(holder->exec("BEGIN; SELECT COUNT(*) FROM local_config;").ok());
  const std::size_t held = locks_held_on(file);
  ASSERT_GT(held, 0u);
  {
    auto closed = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(closed.ok()) << closed.error().message;
    ASSERT_TRUE(db::get_config_val(*closed, "k").ok());
  }
  const fs::path second = "/Library/second-name";
  ASSERT_EQ(::link(file.c_str(), second.c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    auto later = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_FALSE(later.ok());
    EXPECT_NE(later.error().message.find(file.string() + " has 2 names (a hard link)"), std::string::npos)
        << later.error().message;
  }
  EXPECT_EQ(locks_held_on(file), held);
  ASSERT_TRUE(holder->exec("COMMIT;").ok());
  EXPECT_TRUE(db::set_config_val(*holder, "k", "2").ok());
  ASSERT_EQ(::unlink(second.c_str()), 0);
  auto again = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto v = db::get_config_val(*again, "k");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value_or(""), "2");
}

// The per-user place, when the system-wide one cannot be used: under the
// user's home however that is reached, through links of the user's own
// included; the folder below it is made by the first open.
TEST_F(DbSandbox, UnusablePrimaryFallsBackUnderHomeCreatedByFirstOpen) {
  // A regular file where /Library/Application Support should be: not even
  // root can create a directory through it.
  fenlatch_test::write_file("/Library/Application Support", "not a folder");
  const fs::path real_home = "/tmp/home";
  struct Case {
    const char* what;
    fs::path home;  // what HOME says
  };
  fs::create_directories("/tmp/users");
  fs::create_directory_symlink(real_home, "/tmp/users/me");
  fs::create_directory_symlink("/tmp/users", "/tmp/people");
  const Case cases[] = {
      {"a plain home", real_home},
      {"a home that is a link of the user's", "/tmp/users/me"},
      {"a home below a link of the user's", "/tmp/people/me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(real_home / "Library");
    ScopedEnv home("HOME", c.home.c_str());
    const fs::path expected_dir = real_home / "Library/Application Support/fenLatch";
    const fs::path path = db::get_db_path_for(db::DbKind::Telemetry);
    EXPECT_EQ(path, expected_dir / "rmm_system_telemetry_state.db");
    EXPECT_FALSE(fs::exists(expected_dir)) << "the lookup must not create the fallback folder";
    auto conn = db::get_db_connection_for(db::DbKind::Telemetry);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_TRUE(db::set_config_val(*conn, "k", "v").ok());
    EXPECT_TRUE(fs::exists(expected_dir / "rmm_system_telemetry_state.db"));
    EXPECT_EQ(mode_of(expected_dir), 0770u);
  }
}

TEST_F(DbSandbox, HomeUnsetGivesRelativeFallback) {
  fenlatch_test::write_file("/Library/Application Support", "not a folder");
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(db::get_db_path_for(db::DbKind::Backup),
            fs::path("Library/Application Support/fenLatch/secure_vault_backup_configuration.db"));
  ScopedEnv empty_home("HOME", "");
  EXPECT_EQ(db::fallback_db_dir(), fs::path("Library/Application Support/fenLatch"));
}

TEST_F(DbSandbox, NotADatabaseIsAnErrorWithSqlitesMessage) {
  fs::create_directories(db::PRIMARY_DB_DIR);
  fenlatch_test::write_file(fs::path(db::PRIMARY_DB_DIR) / "rmm_system_telemetry_state.db",
                            std::string(4096, 'x'));
  auto c = db::get_db_connection_for(db::DbKind::Telemetry);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message.find("not a database"), std::string::npos) << c.error().message;
}

TEST_F(DbSandbox, LoadConfigValReadsBackupAndTreatsFailureAsAbsent) {
  {
    auto c = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(db::set_config_val(*c, "supabase_url", "https://x.example").ok());
    auto t = db::get_db_connection_for(db::DbKind::Telemetry);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(db::set_config_val(*t, "node_id", "tele-only").ok());
  }
  EXPECT_EQ(db::load_config_val("supabase_url").value_or("<none>"), "https://x.example");
  EXPECT_FALSE(db::load_config_val("node_id").has_value()) << "Telemetry writes must not reach Backup";
  fs::remove_all(db::PRIMARY_DB_DIR);
  fs::create_directories(fs::path(db::PRIMARY_DB_DIR) / "secure_vault_backup_configuration.db");
  EXPECT_FALSE(db::load_config_val("supabase_url").has_value());
}

TEST_F(DbSandbox, LockedDatabaseWaitsForTheBusyTimeout) {
  auto holder = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO local_config VALUES ('a', '1');").ok());

  // A writer that waits: the holder commits a while after the write has
  // begun (counted from then, so a slow open of the writer's connection cannot
  // eat into the wait), and the waiting write then succeeds instead of
  // failing with "database is locked".
  std::atomic<bool> writing{false};
  std::thread release([&] {
    EXPECT_TRUE(fenlatch_test::wait_until([&] { return writing.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(holder->exec("COMMIT;").ok());
  });
  auto writer = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(writer.ok());
  const auto t0 = std::chrono::steady_clock::now();
  writing = true;
  auto st = db::set_config_val(*writer, "b", "2");
  const auto waited = std::chrono::steady_clock::now() - t0;
  release.join();
  EXPECT_TRUE(st.ok()) << st.error().message;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

TEST_F(DbSandbox, LockedBeyondTheBusyTimeoutReportsBusy) {
  auto holder = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE;").ok());
  auto writer = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->exec("PRAGMA busy_timeout = 50;").ok());
  auto st = db::set_config_val(*writer, "b", "2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code & 0xFF, SQLITE_BUSY);
  EXPECT_EQ(st.error().message, "database is locked");
}

namespace {

// One way a program of the suite reaches a database: what it opens, and
// whether the open and the reading that follows it went through.
struct ProgramOpen {
  const char* what;
  db::DbKind kind;
  std::function<bool()> reaches;
};

const ProgramOpen PROGRAM_OPENS[] = {
    {"the worker's look at this node's id (the Backup database opened as it is, then read)", db::DbKind::Backup,
     [] {
       auto c = db::get_existing_db_connection_for(db::DbKind::Backup);
       return c.ok() && db::get_config_val(*c, "k").ok();
     }},
    {"the worker's one-shot settings read", db::DbKind::Backup, [] { return db::load_config_val("k").has_value(); }},
    {"ledgerkeep's start on the Telemetry database", db::DbKind::Telemetry,
     [] {
       auto c = db::get_db_connection_for(db::DbKind::Telemetry);
       return c.ok() && db::get_config_val(*c, "k").ok();
     }},
    {"patchwarden's and rootsmith's look at a command's handled record", db::DbKind::Backup,
     [] {
       fenlatch_core::bus::HandledCommands handled("COMMANDS");
       auto found = fenlatch_test::run_async(handled.contains(fenlatch_core::bus::StreamPosition{1, 1}));
       return found.ok();
     }},
    {"rootsmith's status read", db::DbKind::Backup,
     [] {
       auto c = db::get_db_connection_for(db::DbKind::Backup);
       return c.ok() && db::get_config_val(*c, "k").ok();
     }},
};

// How one access ended: whether it reached the database, and how long it took.
struct Answer {
  std::promise<bool> reached;
  std::chrono::steady_clock::duration took{};
};

}  // namespace

// Anything other than a plain file with one name at a database's name or at
// a companion's ("-wal", "-shm", "-journal"), met by each way the programs
// reach the databases: the access is refused at once with a line naming
// what stands there, nothing waits on a pipe, and the plant and what a link
// names are left as they are.
TEST_F(DbSandbox, AnythingButAPlainFileAtADatabasesNamesIsRefusedAtOnceWhoeverOpens) {
  // The access runs beside the case, which gives it far longer than the
  // second a refusal takes, to tell an answer from an open that waits for
  // good; a pipe's wait is then ended from the other side, so that the case
  // goes on and says which rows waited.
  constexpr auto DEADLINE = std::chrono::seconds(10);
  // A hard link must stand on the volume of the file it names: /Library's.
  const fs::path victim = "/Library/victim";
  const std::string text = "root's own text";
  fenlatch_test::write_file(victim, text);
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  std::chrono::steady_clock::duration slowest{};
  for (const ProgramOpen& open : PROGRAM_OPENS) {
    const fs::path file = db::get_db_path_for(open.kind);
    for (const char* ext : {"", "-wal", "-shm", "-journal"}) {
      const fs::path at = file.string() + ext;
      for (const fenlatch_test::PlantedKind& kind : fenlatch_test::planted_kinds()) {
        SCOPED_TRACE(std::string(open.what) + ": " + kind.what + " at " + at.string());
        fs::remove_all(db::PRIMARY_DB_DIR);
        for (const db::DbKind k : {db::DbKind::Backup, db::DbKind::Telemetry}) {
          auto c = db::get_db_connection_for(k);
          ASSERT_TRUE(c.ok()) << c.error().message;
          ASSERT_TRUE(db::set_config_val(*c, "k", "v").ok());
        }
        for (const char* companion : {"-wal", "-shm", "-journal"}) fs::remove(file.string() + companion);
        fs::remove(at);
        ASSERT_NO_FATAL_FAILURE(fenlatch_test::plant(kind.kind, at, victim));

        fenlatch_test::LogCapture logs;
        auto answer = std::make_shared<Answer>();
        std::future<bool> reached = answer->reached.get_future();
        std::thread access([answer, reaches = open.reaches] {
          const auto t0 = std::chrono::steady_clock::now();
          const bool ok = reaches();
          answer->took = std::chrono::steady_clock::now() - t0;
          answer->reached.set_value(ok);
        });
        const bool answered = reached.wait_for(DEADLINE) == std::future_status::ready;
        EXPECT_TRUE(answered) << "still waiting after " << DEADLINE.count() << " s";
        if (!answered && kind.kind == fenlatch_test::Planted::Pipe) fenlatch_test::release_pipe_waiters(at);
        if (reached.wait_for(DEADLINE) != std::future_status::ready) {
          ADD_FAILURE() << "the access never ended";
          access.detach();
          return;
        }
        access.join();
        if (!answered) continue;
        slowest = std::max(slowest, answer->took);
        EXPECT_FALSE(reached.get()) << "the access went through";
        EXPECT_TRUE(logs.has(spdlog::level::err,
                             "[Tidemark DB] Refusing " + file.string() + ": " + at.string() + " " + kind.said))
            << logs.text();
        fenlatch_test::expect_still_planted(kind.kind, at);
        EXPECT_TRUE(fenlatch_test::read_file(victim) == text) << "now " << fs::file_size(victim) << " bytes";
        EXPECT_EQ(mode_of(victim), 0644u);
      }
    }
  }
  std::cout << "slowest refusal: " << std::chrono::duration<double>(slowest).count() << " s\n";
}
