// The default repository password: from the installation's setting when
// given, else made once per installation and kept in the key store.
#include <set>

#include "config/default_vault_password.hpp"
#include "fenlatch_core/keystore.hpp"
#include "fenlatch_test/support.hpp"

namespace keystore = fenlatch_core::keystore;
using snapwright::config::default_vault_password;

namespace {
struct DefaultVaultPassword : ::testing::Test {
  fenlatch_test::TempDir stores;
  void SetUp() override { FENLATCH_REQUIRE_SANDBOX(); }
  void TearDown() override { keystore::set_key_store_root_for_test(std::nullopt); }
};
}  // namespace

TEST_F(DefaultVaultPassword, MadeOncePerInstallationAndKept) {
  fenlatch_test::ScopedEnv unset("FENLATCH_DEFAULT_VAULT_PASSWORD", nullptr);
  std::set<std::string> seen;
  for (const char* installation : {"one", "two"}) {
    SCOPED_TRACE(installation);
    keystore::set_key_store_root_for_test(stores / installation);
    auto first = default_vault_password();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->size(), 88u);
    EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto again = default_vault_password();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
    auto kept = keystore::read_generic_password("fenlatch", "default_vault_password");
    ASSERT_TRUE(kept.ok() && kept->has_value());
    EXPECT_EQ(**kept, *first);
    seen.insert(*first);
  }
  EXPECT_EQ(seen.size(), 2u) << "two installations never share the password";
}

TEST_F(DefaultVaultPassword, TheSettingWinsAndNothingIsStored) {
  keystore::set_key_store_root_for_test(stores / "ks");
  fenlatch_test::ScopedEnv set("FENLATCH_DEFAULT_VAULT_PASSWORD", "configured-secret");
  auto got = default_vault_password();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "configured-secret");
  auto kept = keystore::read_generic_password("fenlatch", "default_vault_password");
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->has_value());
}

TEST_F(DefaultVaultPassword, AnUnreadableKeyStoreGivesAnErrorNotANewPassword) {
  fenlatch_test::ScopedEnv unset("FENLATCH_DEFAULT_VAULT_PASSWORD", nullptr);
  fenlatch_test::write_file(stores / "not-a-folder", "x");
  keystore::set_key_store_root_for_test(stores / "not-a-folder");
  auto got = default_vault_password();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("Default vault password unavailable"), std::string::npos);
}
