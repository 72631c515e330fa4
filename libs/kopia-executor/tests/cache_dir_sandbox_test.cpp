#include <gtest/gtest.h>

#include "fenlatch_test/support.hpp"
#include "kopia_executor/cache_dir.hpp"

TEST(KopiaCacheDirSandbox, BlankOrMissingBaseGivesTheDefaultFolder) {
  FENLATCH_REQUIRE_SANDBOX();
  for (std::optional<std::string_view> base : {std::optional<std::string_view>{}, std::optional<std::string_view>{"  "}}) {
    const auto dir = kopia_executor::resolve_kopia_engine_cache_dir(base);
    EXPECT_EQ(dir, std::filesystem::path("/Library/Caches/fenLatch/fenWarden/fenlatch_ko"));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
}
