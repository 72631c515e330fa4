#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fenlatch_test/support.hpp"
#include "restic_executor/cache_dir.hpp"

TEST(ResolveEngineCacheDirSandbox, DefaultBaseUnderLibraryCaches) {
  FENLATCH_REQUIRE_SANDBOX();
  fenlatch_test::ScopedEnv env("RESTIC_CACHE_DIR", nullptr);
  const auto dir = restic_executor::resolve_engine_cache_dir(std::nullopt, "restic");
  EXPECT_EQ(dir, std::filesystem::path("/Library/Caches/fenLatch/fenWarden/fenlatch_re"));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat("/Library/Caches/fenLatch/fenWarden", &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}
