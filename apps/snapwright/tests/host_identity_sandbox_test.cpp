// The backup worker's local state in the real Backup database at its fixed
// path: host identity, session token, security token, and the folder
// writability check.
#include "config/host_identity.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/support.hpp"

namespace config = snapwright::config;
namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using fenlatch_test::ScopedEnv;

namespace {

struct HostState : ::testing::Test {
  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }

  static void set(const std::string& key, const std::string& value) { fenlatch_test::set_backup_config(key, value); }
  static void remove(const std::string& key) { fenlatch_test::remove_backup_config(key); }
  static std::optional<std::string> stored(const std::string& key) { return fenlatch_test::backup_config(key); }
  // Both places the database may live become files: no open can succeed.
  static void break_database() {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    for (const fs::path& dir : {fs::path(db::PRIMARY_DB_DIR), fs::path(home) / "Library/Application Support/fenLatch"}) {
      fs::create_directories(dir.parent_path());
      fenlatch_test::write_file(dir, "not a folder");
    }
    ASSERT_FALSE(db::get_db_connection_for(db::DbKind::Backup).ok());
  }
};

bool is_new_token(const std::string& token) { return std::regex_match(token, std::regex("[0-9a-f]{32}")); }

}  // namespace

TEST_F(HostState, IdentityReadsFiveKeysAndLeavesMissingOnesEmpty) {
  set("node_id", "n1");
  set("supabase_url", "https://x.supabase.co/");
  set("device_pet_name", " Ann's Mac ");
  set("restic_host_identity", "host-7");
  const config::HostIdentity id = config::resolve_host_identity();
  EXPECT_EQ(id, (config::HostIdentity{"n1", "https://x.supabase.co/", "", " Ann's Mac ", "host-7"}));
}

TEST_F(HostState, SessionTokenTable) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\xC2\xA0\n", std::nullopt},
      {" tok ", " tok "},
      {"eyJ.a.b", "eyJ.a.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<missing>"));
    if (c.stored) {
      set("session_token", *c.stored);
    } else {
      remove("session_token");
    }
    EXPECT_EQ(config::read_session_token(), c.want);
  }
}

TEST_F(HostState, SetLocalConfigCountsRowsAndReportsErrors) {
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(conn.ok());
  auto n = config::set_local_config(*conn, "network_status", "offline");
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(stored("network_status"), "offline");
  ASSERT_TRUE(conn->exec("DROP TABLE local_config").ok());
  auto failed = config::set_local_config(*conn, "k", "v");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("local_config"), std::string::npos) << failed.error().message;
}

TEST_F(HostState, SecurityTokenTable) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    const char* env;
    // The expected token, or nullptr for a newly made one.
    const char* want;
  } cases[] = {
      {"stored wins over the environment", "stored-tok", "env-tok", "stored-tok"},
      {"stored kept untrimmed", " stored ", nullptr, " stored "},
      {"blank stored, environment", "   ", "env-tok", "env-tok"},
      {"missing, environment untrimmed", std::nullopt, " env ", " env "},
      {"blank stored, no environment", "  ", nullptr, nullptr},
      {"missing, empty environment", std::nullopt, "", nullptr},
      {"missing, blank environment", std::nullopt, " \t\xE3\x80\x80", nullptr},
      {"missing, environment not UTF-8", std::nullopt, "\xff\xfe", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      set("security_token", *c.stored);
    } else {
      remove("security_token");
    }
    ScopedEnv env("FENLATCH_SECRET_TOKEN", c.env);
    const std::string token = config::get_or_create_security_token();
    if (c.want) {
      EXPECT_EQ(token, c.want);
    } else {
      EXPECT_TRUE(is_new_token(token)) << token;
    }
    // Whatever was chosen is what the database holds now, and the next call
    // gives it again.
    EXPECT_EQ(stored("security_token"), token);
    EXPECT_EQ(config::get_or_create_security_token(), token);
  }
}

TEST_F(HostState, WithoutADatabaseNothingIsReadOrStored) {
  break_database();
  EXPECT_EQ(config::resolve_host_identity(), config::HostIdentity{});
  EXPECT_EQ(config::read_session_token(), std::nullopt);
  {
    ScopedEnv env("FENLATCH_SECRET_TOKEN", " from-env ");
    EXPECT_EQ(config::get_or_create_security_token(), " from-env ");
  }
  ScopedEnv env("FENLATCH_SECRET_TOKEN", nullptr);
  const std::string a = config::get_or_create_security_token();
  const std::string b = config::get_or_create_security_token();
  EXPECT_TRUE(is_new_token(a)) << a;
  EXPECT_TRUE(is_new_token(b)) << b;
  EXPECT_NE(a, b);
}

TEST_F(HostState, StoragePathHealthTable) {
  fenlatch_test::TempDir tmp;
  const fs::path ok_dir = tmp / "ok";
  fs::create_directory(ok_dir);
  const fs::path file = tmp / "file";
  fenlatch_test::write_file(file, "x");
  const fs::path linked_dir = tmp / "linked";
  fs::create_directory_symlink(ok_dir, linked_dir);
  // A link planted under the probe's old fixed name, pointing at a file
  // worth keeping, and a hard link to a file outside the folder there: the
  // probe is a file of its own, so neither is opened, let alone emptied.
  const fs::path trap_dir = tmp / "trap";
  fs::create_directory(trap_dir);
  const fs::path victim = tmp / "victim";
  fenlatch_test::write_file(victim, "precious");
  fs::create_symlink(victim, trap_dir / config::HEALTH_CHECK_FILE);
  const fs::path hard_dir = tmp / "hard";
  fs::create_directory(hard_dir);
  const fs::path outside = tmp / "outside";
  fenlatch_test::write_file(outside, "root's own file");
  fs::create_hard_link(outside, hard_dir / config::HEALTH_CHECK_FILE);
  // A file left under the old name by an earlier run is left alone.
  const fs::path leftover_dir = tmp / "leftover";
  fs::create_directory(leftover_dir);
  fenlatch_test::write_file(leftover_dir / config::HEALTH_CHECK_FILE, "old");
  // A folder on a read-only file system: even root cannot write there.
  const fs::path ro_dir = tmp / "ro";
  fs::create_directory(ro_dir);
  ASSERT_EQ(::mount("fenlatch-ro", ro_dir.c_str(), "tmpfs", MS_RDONLY, nullptr), 0) << std::strerror(errno);

  struct Case {
    fs::path path;
    const char* error;  // nullptr: success
  } cases[] = {
      {ok_dir, nullptr},
      {linked_dir, nullptr},
      {leftover_dir, nullptr},
      {trap_dir, nullptr},
      {hard_dir, nullptr},
      {tmp / "missing", "Directory does not exist"},
      {fs::path(std::string("/tmp\0x", 6)), "Directory does not exist"},
      {file, "Path is not a directory"},
      {ro_dir, "Failed to create diagnostic file: Read-only file system (os error 30)"},
  };
  auto listing = [](const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto before = listing(c.path);
    const auto result = config::check_storage_path_health(c.path);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().message;
      // The probe is gone again and nothing else came or went.
      EXPECT_EQ(listing(c.path), before);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  EXPECT_EQ(fenlatch_test::read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(trap_dir / config::HEALTH_CHECK_FILE));
  EXPECT_EQ(fenlatch_test::read_file(outside), "root's own file");
  EXPECT_EQ(fs::hard_link_count(outside), 2u);
  EXPECT_EQ(fenlatch_test::read_file(leftover_dir / config::HEALTH_CHECK_FILE), "old");
  ::umount(ro_dir.c_str());
}
