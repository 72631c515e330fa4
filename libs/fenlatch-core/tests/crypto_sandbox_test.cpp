// Credential decryption with the installation's own key from the key store,
// the keyring policy from local_config, and the fallback key.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <memory>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_core/keystore.hpp"
#include "fenlatch_test/credentials.hpp"
#include "fenlatch_test/support.hpp"

namespace crypto = fenlatch_core::crypto;
namespace keystore = fenlatch_core::keystore;
namespace db = fenlatch_core::db;
namespace fs = std::filesystem;

namespace {

using fenlatch_test::stored_credential;

struct KeyStoreDecrypt : ::testing::Test {
  fenlatch_test::TempDir tmp;
  fs::path store = tmp / "keystore";
  fenlatch_test::ScopedEnv s3{crypto::ENV_S3_ENCRYPTION_KEY, nullptr};
  fenlatch_test::ScopedEnv role{crypto::ENV_SERVICE_ROLE_KEY, nullptr};
  fenlatch_test::ScopedEnv fallback{crypto::ENV_FALLBACK_KEY, "fallback-key-text"};

  void SetUp() override {
    FENLATCH_REQUIRE_SANDBOX();
    keystore::set_key_store_root_for_test(store);
  }
  void TearDown() override { keystore::set_key_store_root_for_test(std::nullopt); }

  void set_policy(const char* value) {
    auto conn = db::get_db_connection_for(db::DbKind::Backup);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(db::set_config_val(*conn, crypto::ENFORCE_KEYRING_KEY, value).ok());
  }
  std::optional<std::string> stored_key() {
    auto r = keystore::read_generic_password(crypto::KEYCHAIN_SERVICE, crypto::KEYCHAIN_ACCOUNT);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : std::nullopt;
  }
  // Replaces the store folder with a link to a real folder: the store must
  // refuse it and leave what lies behind the link alone.
  fs::path make_store_a_link() {
    const fs::path target = tmp / "elsewhere";
    fs::create_directory(target);
    fs::permissions(target, fs::perms::owner_all);
    fs::create_directory_symlink(target, store);
    return target;
  }
};

}  // namespace

TEST_F(KeyStoreDecrypt, MissingKeyIsCreatedPrivatelyAndThenUsed) {
  EXPECT_EQ(crypto::decrypt_credential(stored_credential("x", "nobody's key")), "");  // creates the key
  const auto key = stored_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::lstat(store.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((store / "fenlatch.local_db_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(crypto::decrypt_credential(stored_credential("secret-1", *key)), "secret-1");
  EXPECT_EQ(stored_key(), key) << "an existing key is kept";
}

TEST_F(KeyStoreDecrypt, BlankItemIsReplacedAndFallbackCiphertextStillDecrypts) {
  ASSERT_TRUE(keystore::store_generic_password(crypto::KEYCHAIN_SERVICE, crypto::KEYCHAIN_ACCOUNT, "  ").ok());
  // Made with the fallback key although the store holds (now) another key.
  EXPECT_EQ(crypto::decrypt_credential(stored_credential("via-fallback", "fallback-key-text")), "via-fallback");
  const auto key = stored_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 64u);
}

TEST_F(KeyStoreDecrypt, EnvironmentKeyMeansNoPolicyAndNoKeyStore) {
  set_policy("true");
  make_store_a_link();
  fenlatch_test::ScopedEnv blank_s3(crypto::ENV_S3_ENCRYPTION_KEY, "  ");
  fenlatch_test::ScopedEnv role_key(crypto::ENV_SERVICE_ROLE_KEY, "role-key");
  testing::internal::CaptureStdout();
  EXPECT_EQ(crypto::decrypt_credential(stored_credential("s", "role-key")), "s");
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("[Tidemark DB] Querying config key"), std::string::npos);
}

TEST_F(KeyStoreDecrypt, UnreadableStoreIsNeverOverwrittenAndFallbackIsUsed) {
  struct Tamper {
    const char* name;
    std::function<void(KeyStoreDecrypt&)> apply;
  };
  const std::vector<Tamper> tampers = {
      {"item open to others",
       [](KeyStoreDecrypt& t) {
         fs::create_directory(t.store);
         fs::permissions(t.store, fs::perms::owner_all);
         fenlatch_test::write_file(t.store / "fenlatch.local_db_key", "kept-key");
         fs::permissions(t.store / "fenlatch.local_db_key", fs::perms::owner_read | fs::perms::others_read);
       }},
      {"item is a link",
       [](KeyStoreDecrypt& t) {
         fs::create_directory(t.store);
         fs::permissions(t.store, fs::perms::owner_all);
         fenlatch_test::write_file(t.tmp / "real-key", "kept-key");
         fs::create_symlink(t.tmp / "real-key", t.store / "fenlatch.local_db_key");
       }},
      {"folder open to others",
       [](KeyStoreDecrypt& t) {
         fs::create_directory(t.store);
         fs::permissions(t.store, fs::perms::owner_all | fs::perms::group_exec);
         fenlatch_test::write_file(t.store / "fenlatch.local_db_key", "kept-key");
       }},
  };
  for (const auto& t : tampers) {
    SCOPED_TRACE(t.name);
    fs::remove_all(store);
    fs::remove_all(tmp / "real-key");
    t.apply(*this);
    set_policy("True");  // any spelling but "true" leaves the policy off
    testing::internal::CaptureStderr();
    EXPECT_EQ(crypto::decrypt_credential(stored_credential("fb", "fallback-key-text")), "fb");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Crypto Error] Local key store unavailable"), std::string::npos) << err;
    const fs::path item = fs::is_symlink(store / "fenlatch.local_db_key") ? tmp / "real-key"
                                                                           : store / "fenlatch.local_db_key";
    EXPECT_EQ(fenlatch_test::read_file(item), "kept-key");
  }
}

TEST_F(KeyStoreDecrypt, NoKeyAtAllFailsCleanlyWhenPolicyIsOff) {
  make_store_a_link();
  fenlatch_test::ScopedEnv no_fallback(crypto::ENV_FALLBACK_KEY, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(crypto::decrypt_credential(stored_credential("x", "k")), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no fallback key is configured"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere")) << "nothing written behind the link";
}

TEST_F(KeyStoreDecrypt, PolicyEndsTheProcessWithStatusOneAfterFlushingLogs) {
  set_policy("true");
  const fs::path target = make_store_a_link();
  const fs::path log_file = tmp / "agent.log";
  const std::string ciphertext = stored_credential("x", "fallback-key-text");
  EXPECT_EXIT(
      {
        auto logger = spdlog::basic_logger_mt("policy-test", log_file.string());
        spdlog::set_default_logger(logger);
        spdlog::info("line written before the policy exit");
        crypto::decrypt_credential(ciphertext);
      },
      testing::ExitedWithCode(1),
      R"(\[Crypto Error\] Local database encryption key missing and Enforce OS Keyring Storage policy is active\. Access denied\.)");
  EXPECT_NE(fenlatch_test::read_file(log_file).find("line written before the policy exit"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(target));
}
