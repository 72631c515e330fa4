// Where "start_backup" backs up when the request names no folders: the
// active backup locations, else the user's Documents folder, else the home
// folder itself, else "/Users". Reads the worker's database, so it runs in
// the sandbox.

#include <gtest/gtest.h>

#include "control/handler.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;

TEST(StartBackupPaths, FallbackChain) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::TempDir work;
  const fs::path with_documents = work / "with-documents";
  fs::create_directories(with_documents / "Documents");
  const fs::path bare_home = work / "bare-home";
  fs::create_directories(bare_home);
  const std::string missing = (work / "missing").string();

  struct Case {
    const char* name;
    const char* home;         // nullptr: unset
    const char* userprofile;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {"home with a Documents folder", with_documents.c_str(), nullptr,
       (with_documents / "Documents").string()},
      {"home without one", bare_home.c_str(), nullptr, bare_home.string()},
      {"home that does not exist", missing.c_str(), with_documents.c_str(), "/Users"},
      {"empty home does not fall back", "", with_documents.c_str(), "/Users"},
      {"no home: the user profile", nullptr, with_documents.c_str(), (with_documents / "Documents").string()},
      {"neither", nullptr, nullptr, "/Users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::ScopedEnv home("HOME", c.home);
    fenlatch_test::ScopedEnv profile("USERPROFILE", c.userprofile);
    EXPECT_EQ(snapwright::control::default_source_paths(), std::vector<std::string>{c.expected});
  }

  // Active locations win, oldest first; paused ones are not backed up.
  {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("INSERT INTO backup_locations (path, created_at, status) VALUES "
                           "('/srv/b', 2, 'active'), ('/srv/paused', 1, 'paused'), ('/srv/a', 1, 'active')")
                    .ok());
  }
  fenlatch_test::ScopedEnv home("HOME", with_documents.c_str());
  EXPECT_EQ(snapwright::control::default_source_paths(), (std::vector<std::string>{"/srv/a", "/srv/b"}));
}
