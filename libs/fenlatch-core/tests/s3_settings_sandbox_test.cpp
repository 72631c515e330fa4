// The object-store settings of "ui_settings", read from the real Backup
// database with stored (encrypted) keys.
#include <nlohmann/json.hpp>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/restic/s3.hpp"
#include "fenlatch_test/credentials.hpp"
#include "fenlatch_test/support.hpp"

namespace s3 = fenlatch_core::restic::s3;
namespace db = fenlatch_core::db;
using nlohmann::json;

namespace {

constexpr const char* KEY_TEXT = "settings-key-text";

struct UiSettings : ::testing::Test {
  fenlatch_test::ScopedEnv key{fenlatch_core::crypto::ENV_S3_ENCRYPTION_KEY, KEY_TEXT};
  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }
};

}  // namespace

TEST_F(UiSettings, SettingsTable) {
  const std::string ak = fenlatch_test::stored_credential("AKIA-PLAIN", KEY_TEXT);
  const std::string sk = fenlatch_test::stored_credential("secret/plain", KEY_TEXT);
  struct Case {
    const char* what;
    std::string settings;
    s3::S3Credentials expected;
  } cases[] = {
      {"everything set",
       json{{"s3AccessKey", ak}, {"s3SecretKey", sk}, {"s3Region", " eu-west-1 "}, {"cachePath", " /Volumes/C "}}.dump(),
       {"AKIA-PLAIN", "secret/plain", " eu-west-1 ", " /Volumes/C "}},
      {"plain keys pass through undecrypted", json{{"s3AccessKey", "plainkey"}, {"s3SecretKey", "plainsecret"}}.dump(),
       {"plainkey", "plainsecret", "", std::nullopt}},
      {"key that is not a string, blank region",
       json{{"s3AccessKey", 12345}, {"s3SecretKey", "  "}, {"s3Region", "   "}}.dump(), {}},
      {"undecryptable key gives empty", json{{"s3AccessKey", "00:zz"}}.dump(), {}},
      {"blank cachePath hides customCachePath", json{{"cachePath", ""}, {"customCachePath", "/c"}}.dump(), {}},
      {"null cachePath hides customCachePath", json{{"cachePath", nullptr}, {"customCachePath", "/c"}}.dump(), {}},
      {"customCachePath alone", json{{"customCachePath", "/custom"}}.dump(), {"", "", "", "/custom"}},
      {"not an object", "[1,2]", {}},
      {"not JSON", "{oops", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = s3::S3Credentials::from_ui_settings_text(c.settings);
    EXPECT_EQ(got.access_key_id, c.expected.access_key_id);
    EXPECT_EQ(got.secret_access_key, c.expected.secret_access_key);
    EXPECT_EQ(got.region, c.expected.region);
    EXPECT_EQ(got.cache_path, c.expected.cache_path);
  }
}

TEST_F(UiSettings, ReadFromTheBackupDatabase) {
  {
    const auto none = s3::S3Credentials::load_from_ui_settings();
    EXPECT_TRUE(none.access_key_id.empty());
    EXPECT_FALSE(none.cache_path.has_value());
  }
  auto conn = db::get_db_connection_for(db::DbKind::Backup);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(db::set_config_val(*conn,
                                 "ui_settings",
                                 json{{"s3AccessKey", fenlatch_test::stored_credential("AK", KEY_TEXT)},
                                      {"s3Region", "us-east-1"},
                                      {"customCachePath", "/tmp/cache"}}
                                     .dump())
                  .ok());
  const auto got = s3::S3Credentials::load_from_ui_settings();
  EXPECT_EQ(got.access_key_id, "AK");
  EXPECT_EQ(got.secret_access_key, "");
  EXPECT_EQ(got.region, "us-east-1");
  EXPECT_EQ(got.cache_path, "/tmp/cache");
}
