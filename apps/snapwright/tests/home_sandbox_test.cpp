// The home directory the worker makes sure of before anything else runs.
#include <sys/stat.h>

#include <cstdlib>

#include "fenlatch_test/support.hpp"
#include "utils/environment.hpp"

namespace fs = std::filesystem;

TEST(HomeDirectory, Table) {
  FENLATCH_REQUIRE_SANDBOX();
  const std::string fallback = "/Library/Application Support/fenLatch";
  struct Case {
    const char* name;
    const char* home;  // nullptr: unset
    const char* user;
    std::string want;
  } cases[] = {
      {"unset, user without a folder under /Users", nullptr, "nobody-here", fallback},
      {"unset, no user", nullptr, nullptr, fallback},
      {"empty is left alone", "", "nobody-here", ""},
      {"set is left alone", "/tmp/home-x", "nobody-here", "/tmp/home-x"},
      {"not UTF-8 counts as unset", "/tmp/\xff", nullptr, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all("/Library/Application Support", ec);
    fenlatch_test::ScopedEnv home("HOME", c.home);
    fenlatch_test::ScopedEnv user("USER", c.user);
    snapwright::utils::ensure_home_directory();
    const char* got = std::getenv("HOME");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.want);
    if (c.want == fallback) {
      struct stat st {};
      ASSERT_EQ(::stat(fallback.c_str(), &st), 0) << "the fallback home is created";
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0770u) << "shared with the group only";
    }
  }
}
