// The real snapwright program in the sandbox, watched from outside: its log
// file, the database, the cloud test server's tables and its exit.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/instance_guard.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/cloud_server.hpp"
#include "fenlatch_test/foreign_user.hpp"
#include "fenlatch_test/planted_file.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/support.hpp"
#include "fenlatch_test/tokens.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;

namespace {

const char* LOG_NAME = "fenlatch_backup_service.log";

struct Snapwright : ::testing::Test {
  fenlatch_test::TempDir app;  // the program's own folder
  fenlatch_test::CloudServer cloud;

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    fenlatch_test::install_program(fenlatch_test::program_path("snapwright"), app / "snapwright");
  }

  std::unique_ptr<fenlatch_test::ProgramRun> start(std::map<std::string, std::string> env = {}) {
    proc::SpawnOptions o;
    o.argv = {(app / "snapwright").string(), "--service"};
    o.env_overrides = std::move(env);
    o.env_remove = {"FENLATCH_SECRET_TOKEN", "RESTIC_BIN"};
    auto run = std::make_unique<fenlatch_test::ProgramRun>(std::move(o));
    EXPECT_TRUE(run->ok()) << run->error();
    return run;
  }

  std::string log() { return fs::exists(app / LOG_NAME) ? fenlatch_test::read_file(app / LOG_NAME) : ""; }

  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return fenlatch_test::wait_until([&] { return log().find(text) != std::string::npos; }, limit, 20ms);
  }

  static void store(const std::map<std::string, std::string>& values) {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    for (const auto& [k, v] : values) ASSERT_TRUE(db::set_config_val(*conn, k, v).ok());
  }

  static std::optional<std::string> config(const std::string& key) {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    if (!conn.ok()) return std::nullopt;
    auto v = db::get_config_val(*conn, key);
    return v.ok() ? *v : std::nullopt;
  }

  // Stops the program the way the watchdog does and expects a clean end.
  void stop(fenlatch_test::ProgramRun& run) {
    run.signal(SIGTERM);
    auto status = run.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << log();
    EXPECT_TRUE(status->success()) << status->describe() << "\n" << log();
    EXPECT_NE(log().find("[Backup Service] SIGTERM received. Initiating fast daemon shutdown..."), std::string::npos);
  }
};

}  // namespace

TEST_F(Snapwright, StartsLogsToItsFileAndStopsOnSigterm) {
  auto run = start({{"NO_COLOR", ""}});
  ASSERT_TRUE(wait_log("[Backup Scheduler] Starting 24/7 background backup scheduler...")) << log();
  const auto text = log();
  EXPECT_NE(text.find("=== fenLatch Elevated Backup Service Active on Host: '"), std::string::npos);
  // One plain line per event: UTC time with microseconds, level, target, message; no colour.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO snapwright)")))
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((app / LOG_NAME).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(fs::exists(fenlatch_core::instance_guard::lock_dir() / "snapwright.pid"));
  EXPECT_TRUE(fs::exists(db::get_db_path_for(db::DbKind::Backup)));
  stop(*run);
  EXPECT_FALSE(fs::exists(fenlatch_core::instance_guard::lock_dir() / "snapwright.pid"));
}

// A pipe at the Backup database's name or at a companion's (anyone who may
// write in the databases' folder can make one) neither holds the start nor
// keeps the worker from stopping: the start says what stands there, goes on
// without the database, and a SIGTERM ends it cleanly; the pipe is left.
TEST_F(Snapwright, APipeAtADatabasesNameNeitherHoldsTheStartNorTheStop) {
  const fs::path file = db::get_db_path_for(db::DbKind::Backup);
  for (const char* ext : {"", "-wal", "-shm", "-journal"}) {
    const fs::path at = file.string() + ext;
    SCOPED_TRACE("a pipe at " + at.string());
    fs::remove_all(db::PRIMARY_DB_DIR);
    fs::remove(app / LOG_NAME);
    store({{"made", "before"}});
    fs::remove(at);
    for (const char* companion : {"-wal", "-shm", "-journal"}) fs::remove(file.string() + companion);
    ASSERT_NO_FATAL_FAILURE(fenlatch_test::plant(fenlatch_test::Planted::Pipe, at, fs::path()));
    auto run = start();
    const bool started = wait_log("[Backup Scheduler] Starting 24/7 background backup scheduler...");
    if (!started) fenlatch_test::release_pipe_waiters(at);
    ASSERT_TRUE(started) << log();
    EXPECT_TRUE(wait_log("[Tidemark DB] Refusing " + file.string() + ": " + at.string() +
                         " is a named pipe, not a plain file"))
        << log();
    EXPECT_TRUE(wait_log("[Backup Service Error] Failed to initialize SQLite database: ")) << log();
    stop(*run);
    fenlatch_test::expect_still_planted(fenlatch_test::Planted::Pipe, at);
  }
}

TEST_F(Snapwright, ASecondInstanceExitsAtOnceAndTouchesNothing) {
  // A live process (this test) holds the lock.
  auto held = fenlatch_core::instance_guard::SingleInstanceGuard::acquire("snapwright");
  ASSERT_TRUE(held.ok()) << held.error().message;
  auto run = start();
  auto status = run->wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_NE(log().find("WARN snapwright: [Backup Service] Secondary instance of 'snapwright' blocked: process PID " +
                       std::to_string(::getpid()) + " is currently running."),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(db::get_db_path_for(db::DbKind::Backup)));
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(fenlatch_test::read_file(fenlatch_core::instance_guard::lock_dir() / "snapwright.pid"), std::to_string(::getpid()));
}

// What another local user can put at the lock folder's place keeps no
// start of the worker out: a hard link to a file of the worker's own user
// (the superuser's; a hard link has the owner of the file it names), or a
// folder of theirs re-created in a loop from before each start. Every start
// holds its lock in a private folder of its own.
TEST_F(Snapwright, NothingAnotherUserPutsAtTheLockFoldersPlaceStopsTheStart) {
  const fs::path lock_dir = fenlatch_core::instance_guard::lock_dir();
  const fs::path own_file = fenlatch_core::utils::system_temp_dir() / "own-file";
  const std::string active = "=== fenLatch Elevated Backup Service Active on Host: '";
  std::size_t starts = 0;
  auto starts_and_holds_its_lock = [&] {
    auto run = start();
    ++starts;
    ASSERT_TRUE(fenlatch_test::wait_until([&] { return fenlatch_test::occurrences(log(), active) == starts; }, 20s))
        << log();
    EXPECT_TRUE(fenlatch_test::is_private_folder(lock_dir));
    EXPECT_EQ(fenlatch_test::read_file(lock_dir / "snapwright.pid"), std::to_string(run->pid()));
    stop(*run);
  };
  {
    SCOPED_TRACE("a hard link to a file of its own user");
    fenlatch_test::write_file(own_file, "its own");
    ASSERT_EQ(::link(own_file.c_str(), lock_dir.c_str()), 0);
    starts_and_holds_its_lock();
    EXPECT_EQ(fenlatch_test::read_file(own_file), "its own");
    struct stat st {};
    ASSERT_EQ(::lstat(own_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the link is kept, moved aside";
  }
  // Locked by their owner against moving: nobody may rename them until the
  // flag is cleared, which the superuser may do; they stay locked, aside.
  using fenlatch_test::MoveLock;
  for (const auto& [what, flag] : {std::pair{"a folder locked immutable", MoveLock::Immutable},
                                   std::pair{"a file locked append-only", MoveLock::AppendOnly}}) {
    SCOPED_TRACE(what);
    std::error_code ec;
    fs::remove_all(lock_dir, ec);
    if (flag == MoveLock::Immutable) {
      ASSERT_TRUE(fs::create_directory(lock_dir));
    } else {
      fenlatch_test::write_file(lock_dir, "theirs");
    }
    ASSERT_EQ(::chown(lock_dir.c_str(), fenlatch_test::NOBODY, fenlatch_test::NOBODY), 0);
    ASSERT_TRUE(fenlatch_test::set_move_lock(lock_dir, flag));
    const struct stat planted = [&] {
      struct stat st {};
      EXPECT_EQ(::lstat(lock_dir.c_str(), &st), 0);
      return st;
    }();
    starts_and_holds_its_lock();
    bool found = false;
    for (const auto& e : fs::directory_iterator(lock_dir.parent_path())) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || st.st_ino != planted.st_ino) continue;
      found = true;
      EXPECT_TRUE(fenlatch_test::has_move_lock(e.path(), flag)) << e.path();
    }
    EXPECT_TRUE(found) << "what was planted is kept, moved aside";
  }
  fenlatch_test::ForeignFolderLoop loop(lock_dir);
  ASSERT_TRUE(loop.acting());
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE("a folder re-created in a loop, start " + std::to_string(n));
    std::error_code ec;
    fs::remove_all(lock_dir, ec);  // theirs comes back at once
    ASSERT_TRUE(fenlatch_test::wait_until([&] { return loop.stands(); }));
    starts_and_holds_its_lock();
  }
}

TEST_F(Snapwright, RunsLeftRunningByAnEarlierStartArePatchedFailed) {
  store({{"supabase_url", cloud.base_url()},
         {"supabase_anon_key", "anon-1"},
         {"node_id", "n1"},
         {"session_token", fenlatch_test::access_token_expiring_at(4'000'000'000)},
         {"refresh_token", "r1"}});
  cloud.set_table("backup_job_runs", nlohmann::json::parse(R"([
      {"id": "a", "node_id": "n1", "status": "running"},
      {"id": "b", "node_id": "n2", "status": "running"},
      {"id": "c", "node_id": "n1", "status": "succeeded"}])"));
  auto run = start();
  ASSERT_TRUE(wait_log("[Daemon Startup] Orphan cleanup: patched stale running job runs to 'failed'.")) << log();
  const auto rows = cloud.table("backup_job_runs");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["error_message"], "Cancelled (Daemon restarted)");
  EXPECT_TRUE(std::regex_match(rows[0]["finished_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(rows[1]["status"], "running");
  EXPECT_EQ(rows[2]["status"], "succeeded");
  const auto patches = cloud.requests_to("/rest/v1/backup_job_runs");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  EXPECT_EQ(patches[0].header("Prefer"), "return=minimal");
  stop(*run);
}

TEST_F(Snapwright, CloudDownQueuesTheOrphanCleanupOffline) {
  const auto url = cloud.base_url();
  cloud.stop();
  store({{"supabase_url", url},
         {"supabase_anon_key", "anon-1"},
         {"node_id", "n1"},
         {"session_token", fenlatch_test::access_token_expiring_at(4'000'000'000)},
         {"refresh_token", "r1"}});
  auto run = start();
  ASSERT_TRUE(wait_log("[Daemon Startup] Orphan cleanup: could not reach Supabase (")) << log();
  EXPECT_NE(log().find("Will retry via offline queue on next cycle."), std::string::npos);
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(conn.ok());
  auto st = conn->prepare("SELECT method, table_name, filter_query, payload FROM offline_mutation_queue");
  ASSERT_TRUE(st.ok());
  auto row = st->step();
  ASSERT_TRUE(row.ok() && *row) << "no outbox row";
  EXPECT_EQ(st->column_bytes(0), "PATCH");
  EXPECT_EQ(st->column_bytes(1), "backup_job_runs");
  EXPECT_EQ(st->column_bytes(2), "node_id=eq.n1&status=eq.running");
  const auto payload = nlohmann::json::parse(st->column_bytes(3));
  EXPECT_EQ(payload["status"], "failed");
  EXPECT_EQ(payload["error_message"], "Cancelled (Daemon restarted)");
  stop(*run);
}

TEST_F(Snapwright, WithoutATokenTheCleanupIsSkipped) {
  store({{"supabase_url", cloud.base_url()}, {"supabase_anon_key", "anon-1"}, {"node_id", "n1"}});
  auto run = start();
  ASSERT_TRUE(wait_log("[Daemon] Cannot cleanup orphaned runs: no valid authentication token.")) << log();
  ASSERT_TRUE(wait_log("[Backup Scheduler] Starting 24/7 background backup scheduler..."));
  EXPECT_TRUE(cloud.requests_to("/rest/v1/backup_job_runs").empty());
  stop(*run);
}

TEST_F(Snapwright, EnvironmentFileBesideTheProgramIsUsedOnlyWhenOthersCannotWriteIt) {
  struct Case {
    const char* name;
    mode_t mode;
    bool used;
  } cases[] = {{"owner-only file", 0600, true}, {"file others may write", 0666, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(db::get_db_dir(), ec);
    fs::remove(app / LOG_NAME, ec);
    fenlatch_test::write_file(app / ".env", "# the installation's token\n FENLATCH_SECRET_TOKEN = \"from-env-file\"\n");
    ASSERT_EQ(::chmod((app / ".env").c_str(), c.mode), 0);
    auto run = start();
    ASSERT_TRUE(wait_log("[Backup Scheduler] Starting 24/7 background backup scheduler...")) << log();
    // The token is settled before the tasks start.
    const auto token = config("security_token");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token == "from-env-file", c.used) << *token;
    EXPECT_EQ(log().find("Ignoring environment file") != std::string::npos, !c.used) << log();
    stop(*run);
  }
}

TEST_F(Snapwright, RunsWithoutLogOutputWhenTheLogFileCannotBeOpened) {
  fs::create_directory(app / LOG_NAME);  // a folder where the file should be
  auto run = start();
  ASSERT_TRUE(fenlatch_test::wait_until([] { return config("security_token").has_value(); }, 20s));
  run->signal(SIGTERM);
  auto status = run->wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(run->output(), "");
}
