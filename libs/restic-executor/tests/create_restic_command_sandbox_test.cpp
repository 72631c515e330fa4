// The control handler's restic command, with the settings in the real Backup
// database.
#include <nlohmann/json.hpp>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/credentials.hpp"
#include "fenlatch_test/support.hpp"
#include "restic_executor/create_restic_command.hpp"

using fenlatch_core::restic::command::create_restic_command;
namespace db = fenlatch_core::db;

TEST(CreateResticCommand, SettingsKeysAndCacheReachTheChildEnvironment) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::ScopedEnv key{fenlatch_core::crypto::ENV_S3_ENCRYPTION_KEY, "k"};
  fenlatch_test::ScopedEnv no_cache_env("RESTIC_CACHE_DIR", nullptr);
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(db::set_config_val(*conn, "ui_settings",
                                 nlohmann::json{{"s3AccessKey", fenlatch_test::stored_credential("AK", "k")},
                                                {"s3SecretKey", fenlatch_test::stored_credential("SK", "k")},
                                                {"s3Region", "eu-central-1"},
                                                {"cachePath", "/tmp/usercache"}}
                                     .dump())
                  .ok());

  auto cmd = create_restic_command("/opt/restic", " https://s3.example.com//bucket/ ", "pw");
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/opt/restic", "-r", "s3:https://s3.example.com/bucket"}));
  EXPECT_EQ(cmd.env_overrides, (std::map<std::string, std::string>{
                                   {"RESTIC_PASSWORD", "pw"},
                                   {"RESTIC_CACHE_DIR", "/tmp/usercache/fenWarden/fenlatch_re"},
                                   {"AWS_ACCESS_KEY_ID", "AK"},
                                   {"AWS_SECRET_ACCESS_KEY", "SK"},
                                   {"AWS_DEFAULT_REGION", "eu-central-1"},
                               }));
  EXPECT_TRUE(std::filesystem::is_directory("/tmp/usercache/fenWarden/fenlatch_re"));

  // Without settings: the default cache base, no keys; a program path that
  // is not UTF-8 becomes the empty name.
  ASSERT_TRUE(db::set_config_val(*conn, "ui_settings", "{}").ok());
  cmd = create_restic_command("/opt/\xff/restic", "/Users/a/Vault", "");
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"", "-r", "local:/Users/a/Vault"}));
  EXPECT_EQ(cmd.env_overrides, (std::map<std::string, std::string>{
                                   {"RESTIC_PASSWORD", ""},
                                   {"RESTIC_CACHE_DIR", "/Library/Caches/fenLatch/fenWarden/fenlatch_re"},
                               }));
}
