#include "restic_executor/cache_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fenlatch_test/file_mode.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
using fenlatch_test::ScopedEnv;
using fenlatch_test::mode_of;
using fenlatch_test::TempDir;
using restic_executor::resolve_engine_cache_dir;


TEST(ResolveEngineCacheDir, BaseTable) {
  TempDir root;
  const std::string r = root.path().string();
  ScopedEnv env("RESTIC_CACHE_DIR", (r + "/from-env").c_str());
  struct Case {
    std::optional<std::string> base;
    const char* engine;
    std::string expected;
  } cases[] = {
      {r + "/user", "restic", r + "/user/fenWarden/fenlatch_re"},
      {"  " + r + "/padded  ", "restic", r + "/padded/fenWarden/fenlatch_re"},
      {r + "/X/FENWARDEN/", "restic", r + "/X/FENWARDEN/fenlatch_re"},
      {r + "/Y/fenWarden\\\\", "restic", r + "/Y/fenWarden/fenlatch_re"},
      {r + "/myfenWarden", "restic", r + "/myfenWarden/fenlatch_re"},
      {r + "/user", "Kopia", r + "/user/fenWarden/fenlatch_ko"},
      {r + "/user", "kopiaa", r + "/user/fenWarden/fenlatch_re"},
      {std::string("   "), "restic", r + "/from-env/fenWarden/fenlatch_re"},
      {std::nullopt, "restic", r + "/from-env/fenWarden/fenlatch_re"},
  };
  for (const auto& c : cases) {
    const auto dir = resolve_engine_cache_dir(c.base, c.engine);
    EXPECT_EQ(dir, fs::path(c.expected)) << c.base.value_or("<none>");
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // Parents that had to be made are not writable by others.
  EXPECT_EQ(mode_of(r + "/user/fenWarden") & 0022u, 0u);
}

TEST(ResolveEngineCacheDir, EmptyEnvironmentValueGivesAFolderUnderTheWorkingDirectory) {
  TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  ScopedEnv env("RESTIC_CACHE_DIR", "");
  const auto dir = resolve_engine_cache_dir(std::nullopt, "restic");
  const bool made = fs::is_directory(cwd.path() / "fenWarden" / "fenlatch_re");
  fs::current_path(before);
  EXPECT_EQ(dir, fs::path("fenWarden/fenlatch_re"));
  EXPECT_TRUE(made);
}

TEST(ResolveEngineCacheDir, ExistingFolderIsMadePrivateButAPlantedLinkIsNotFollowed) {
  TempDir root;
  fs::create_directories(root / "open/fenWarden/fenlatch_re");
  ::chmod((root / "open/fenWarden/fenlatch_re").c_str(), 0777);
  EXPECT_EQ(mode_of(resolve_engine_cache_dir((root / "open").string(), "restic")), 0700u);

  // Someone plants the leaf as a link to a folder of theirs; its mode must
  // not change through the link.
  fs::create_directories(root / "target");
  ::chmod((root / "target").c_str(), 0755);
  fs::create_directories(root / "planted/fenWarden");
  fs::create_directory_symlink(root / "target", root / "planted/fenWarden/fenlatch_re");
  resolve_engine_cache_dir((root / "planted").string(), "restic");
  EXPECT_EQ(mode_of(root / "target"), 0755u);
}
