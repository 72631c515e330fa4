// local_config reads and writes on real SQLite files in a temporary folder.
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;

namespace {
struct ConfigStore : ::testing::Test {
  fenlatch_test::TempDir dir;
  db::Connection conn;
  void SetUp() override {
    auto c = db::open_db_at(dir / "secure_vault_backup_configuration.db");
    ASSERT_TRUE(c.ok()) << c.error().message;
    conn = std::move(c).value();
  }
  std::optional<std::string> get(const std::string& key) {
    auto v = db::get_config_val(conn, key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
  long long count_rows() {
    auto st = conn.prepare("SELECT COUNT(*) FROM local_config");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int64(0);
  }
};
}  // namespace

TEST_F(ConfigStore, WriteReplaceAndReadBack) {
  EXPECT_FALSE(get("node_id").has_value());
  ASSERT_TRUE(db::set_config_val(conn, "node_id", "n-1").ok());
  ASSERT_TRUE(db::set_config_val(conn, "node_id", "n-2").ok());
  EXPECT_EQ(get("node_id"), "n-2");
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(ConfigStore, EmptyValueIsEmptyTextAndKeysAreCaseSensitive) {
  ASSERT_TRUE(db::set_config_val(conn, "Key", "").ok());
  ASSERT_TRUE(db::set_config_val(conn, "key", "lower").ok());
  EXPECT_EQ(get("Key"), std::optional<std::string>(""));
  EXPECT_EQ(get("key"), "lower");
  auto st = conn.prepare("SELECT typeof(value) FROM local_config WHERE key = 'Key'");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->column_bytes(0), "text");
}

TEST(ConfigStoreTypes, NonTextValuesReadAsAbsentAndBadUtf8IsReplaced) {
  // The suite's schema gives "value" text affinity; a file made by another
  // writer without it can hold numbers, which read as no value.
  fenlatch_test::TempDir dir;
  const auto file = dir / "other.db";
  {
    auto raw = db::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw->exec("CREATE TABLE local_config (key TEXT PRIMARY KEY, value NOT NULL)").ok());
  }
  auto c = db::open_db_at(file);
  ASSERT_TRUE(c.ok());
  db::Connection& conn = *c;
  auto get = [&](const std::string& key) {
    auto v = db::get_config_val(conn, key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  };
  ASSERT_TRUE(conn.exec("INSERT INTO local_config VALUES ('n', 42), ('r', 1.5),"
                        " ('b', X'61FF62'), ('t', CAST(X'6869' AS TEXT))").ok());
  EXPECT_FALSE(get("n").has_value());
  EXPECT_FALSE(get("r").has_value());
  EXPECT_EQ(get("b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(get("t"), "hi");
}

TEST_F(ConfigStore, TheTwoDatabasesAreIndependent) {
  auto tele = db::open_db_at(dir / "rmm_system_telemetry_state.db");
  ASSERT_TRUE(tele.ok());
  ASSERT_TRUE(db::set_config_val(*tele, "node_id", "t").ok());
  EXPECT_FALSE(get("node_id").has_value());
}

TEST_F(ConfigStore, ReadOnlyDatabaseReportsTheWriteError) {
  auto ro = db::Connection::open(dir / "secure_vault_backup_configuration.db", SQLITE_OPEN_READONLY);
  ASSERT_TRUE(ro.ok());
  auto st = db::set_config_val(*ro, "k", "v");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("readonly"), std::string::npos) << st.error().message;
}

TEST(DbPathResolution, UsableMissingAndUnusablePrimaries) {
  fenlatch_test::TempDir tmp;
  const auto fallback = tmp / "fallback";
  // Writable and present.
  EXPECT_EQ(db::resolve_db_path_with_fallback(tmp.path(), fallback), tmp.path());
  EXPECT_FALSE(std::filesystem::exists(tmp / ".write_test"));
  // Missing with a writable parent: created, then used.
  const auto nested = tmp / "a/b/c";
  EXPECT_EQ(db::resolve_db_path_with_fallback(nested, fallback), nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  // Through a regular file: unusable; the fallback comes back untouched.
  fenlatch_test::write_file(tmp / "file", "x");
  EXPECT_EQ(db::resolve_db_path_with_fallback(tmp / "file" / "sub", fallback), fallback);
  EXPECT_FALSE(std::filesystem::exists(fallback));
  // A link planted at the probe's name is not followed.
  const auto target = tmp / "victim";
  fenlatch_test::write_file(target, "keep me");
  std::filesystem::create_symlink(target, nested / ".write_test");
  EXPECT_EQ(db::resolve_db_path_with_fallback(nested, fallback), fallback);
  EXPECT_EQ(fenlatch_test::read_file(target), "keep me");
}
