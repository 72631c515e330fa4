#include "kopia_executor/cache_dir.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "fenlatch_test/file_mode.hpp"
#include "fenlatch_test/log_capture.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
using fenlatch_test::LogCapture;
using fenlatch_test::mode_of;
using fenlatch_test::TempDir;
using kopia_executor::resolve_kopia_engine_cache_dir;


TEST(KopiaCacheDir, BaseTable) {
  TempDir root;
  const std::string r = root.path().string();
  struct Case {
    std::string base;
    std::string expected;
  } cases[] = {
      {r + "/a", r + "/a/fenWarden/fenlatch_ko"},
      {"  " + r + "/b  ", r + "/b/fenWarden/fenlatch_ko"},
      {r + "/c/fenWarden/fenlatch_ko/", r + "/c/fenWarden/fenlatch_ko/"},
      {r + "/d//fenWarden//fenlatch_ko", r + "/d//fenWarden//fenlatch_ko"},
      {r + "/e/fenWarden", r + "/e/fenWarden/fenlatch_ko"},
      {r + "/f/fenWarden\\fenlatch_ko", r + "/f/fenWarden\\fenlatch_ko"},
      {r + "/g/myfenWarden", r + "/g/myfenWarden/fenWarden/fenlatch_ko"},
      {r + "/h/FENWARDEN", r + "/h/FENWARDEN/fenWarden/fenlatch_ko"},
  };
  for (const auto& c : cases) {
    const auto dir = resolve_kopia_engine_cache_dir(c.base);
    EXPECT_EQ(dir, fs::path(c.expected)) << c.base;
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
}

TEST(KopiaCacheDir, CreatedFolderIsOpenAndLoggedOnceExistingOneIsLeftAlone) {
  TempDir root;
  {
    LogCapture log;
    const auto dir = resolve_kopia_engine_cache_dir((root / "new").string());
    EXPECT_EQ(mode_of(dir), 0777u);
    const std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("[info] Successfully initialized Kopia engine cache directory path=\"" + dir.string() + "\"\n"),
              std::string::npos)
        << text;
  }
  fs::create_directories(root / "old/fenWarden/fenlatch_ko");
  ::chmod((root / "old/fenWarden/fenlatch_ko").c_str(), 0755);
  LogCapture log;
  const auto dir = resolve_kopia_engine_cache_dir((root / "old").string());
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(log.text(), "");
}

TEST(KopiaCacheDir, CreationFailureIsLoggedAndThePathStillReturned) {
  TempDir root;
  fenlatch_test::write_file(root / "file", "not a folder");
  LogCapture log;
  const auto dir = resolve_kopia_engine_cache_dir((root / "file").string());
  EXPECT_EQ(dir, root / "file/fenWarden/fenlatch_ko");
  EXPECT_NE(log.text().find("[error] Failed to create Kopia engine cache directory path=\"" + dir.string() + "\" error="),
            std::string::npos)
      << log.text();
}
