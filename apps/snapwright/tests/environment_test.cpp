// The worker's environment file: how its lines read, and which files are
// trusted at all.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fenlatch_test/support.hpp"
#include "utils/environment.hpp"

using snapwright::utils::load_environment_file;
using snapwright::utils::parse_environment_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(EnvironmentFileParse, Table) {
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
  } cases[] = {
      {"plain", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"blanks around name, '=' and value", "  A \t=  x y \t\r\n", {{"A", "x y"}}},
      {"only the first '=' separates", "URL=http://h/?a=b=c", {{"URL", "http://h/?a=b=c"}}},
      {"nothing after '='", "EMPTY=", {{"EMPTY", ""}}},
      {"double quotes removed", "Q=\"a b\"", {{"Q", "a b"}}},
      {"single quotes removed", "Q='a'", {{"Q", "a"}}},
      {"inner quotes kept", "Q=\"a\"b\"", {{"Q", "a\"b"}}},
      {"mixed quotes kept", "Q=\"a'", {{"Q", "\"a'"}}},
      {"one quotation mark kept", "Q=\"", {{"Q", "\""}}},
      {"two quotation marks give the empty text", "Q=\"\"", {{"Q", ""}}},
      {"text after the value is kept", "K=v # not a comment", {{"K", "v # not a comment"}}},
      {"comment lines", "# A=1\n   # B=2\nC=3", {{"C", "3"}}},
      {"lines without '=' skipped", "just words\n\nD=4", {{"D", "4"}}},
      {"export stays in the name", "export E=5", {{"export E", "5"}}},
      {"escapes and dollars stay", "P=a\\n$HOME", {{"P", "a\\n$HOME"}}},
      {"empty name skipped", "=x\nF=6", {{"F", "6"}}},
      {"NUL in a value skipped", std::string("G=a\0b\nH=7", 9), {{"H", "7"}}},
      {"later line wins by order", "I=1\nI=2", {{"I", "1"}, {"I", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_environment_file(c.text), c.want);
  }
}

TEST(EnvironmentFileLoad, OnlyFilesOfRootOrTheProgramOwnerThatOthersCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  constexpr uid_t PROGRAM_OWNER = 4242;
  constexpr uid_t STRANGER = 4343;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    uid_t owner;
    mode_t mode;
    bool loaded;
    std::string want_value;  // of SNAPWRIGHT_ENV_TEST when loaded
  } cases[] = {
      {"root's file", {{".env", "SNAPWRIGHT_ENV_TEST=root"}}, 0, 0600, true, "root"},
      {"the program owner's file", {{".env", "SNAPWRIGHT_ENV_TEST=owner"}}, PROGRAM_OWNER, 0644, true, "owner"},
      {"a stranger's file", {{".env", "SNAPWRIGHT_ENV_TEST=x"}}, STRANGER, 0600, false, ""},
      {"group may write", {{".env", "SNAPWRIGHT_ENV_TEST=x"}}, 0, 0620, false, ""},
      {"others may write", {{".env", "SNAPWRIGHT_ENV_TEST=x"}}, 0, 0602, false, ""},
      {".env.local before .env",
       {{".env.local", "SNAPWRIGHT_ENV_TEST=local"}, {".env", "SNAPWRIGHT_ENV_TEST=plain"}},
       0,
       0600,
       true,
       "local"},
      {"an untrusted .env.local is not replaced by .env",
       {{".env.local", "SNAPWRIGHT_ENV_TEST=local"}, {".env", "SNAPWRIGHT_ENV_TEST=plain"}},
       STRANGER,
       0600,
       false,
       ""},
      {"not UTF-8", {{".env", "SNAPWRIGHT_ENV_TEST=\xff"}}, 0, 0600, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fenlatch_test::ScopedEnv clear("SNAPWRIGHT_ENV_TEST", nullptr);
    fenlatch_test::TempDir dir;
    for (const auto& [name, content] : c.files) {
      fenlatch_test::write_file(dir / name, content);
      ASSERT_EQ(::chown((dir / name).c_str(), c.owner, 0), 0);
      ASSERT_EQ(::chmod((dir / name).c_str(), c.mode), 0);
    }
    const auto outcome = load_environment_file(dir.path(), PROGRAM_OWNER);
    EXPECT_EQ(outcome.loaded.has_value(), c.loaded);
    const char* got = std::getenv("SNAPWRIGHT_ENV_TEST");
    if (c.loaded) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), c.want_value);
      EXPECT_TRUE(outcome.warnings.empty());
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST(EnvironmentFileLoad, UntrustedFilesAreNamedInAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  fenlatch_test::TempDir dir;
  fenlatch_test::write_file(dir / ".env", "SNAPWRIGHT_ENV_WARN=1");
  ASSERT_EQ(::chmod((dir / ".env").c_str(), 0666), 0);
  fenlatch_test::ScopedEnv clear("SNAPWRIGHT_ENV_WARN", nullptr);
  const auto outcome = load_environment_file(dir.path(), 0);
  ASSERT_EQ(outcome.warnings.size(), 1u);
  EXPECT_NE(outcome.warnings[0].find((dir / ".env").string()), std::string::npos);
  EXPECT_EQ(std::getenv("SNAPWRIGHT_ENV_WARN"), nullptr);
}

TEST(EnvironmentFileLoad, ReplacesVariablesTheProcessHad) {
  fenlatch_test::TempDir dir;
  fenlatch_test::write_file(dir / ".env", "SNAPWRIGHT_ENV_OLD=new");
  ASSERT_EQ(::chmod((dir / ".env").c_str(), 0600), 0);
  fenlatch_test::ScopedEnv before("SNAPWRIGHT_ENV_OLD", "old");
  const auto outcome = load_environment_file(dir.path(), ::geteuid());
  ASSERT_TRUE(outcome.loaded.has_value());
  EXPECT_STREQ(std::getenv("SNAPWRIGHT_ENV_OLD"), "new");
}

TEST(EnvironmentFileLoad, ParentFoldersAreNotSearched) {
  fenlatch_test::TempDir dir;
  std::filesystem::create_directory(dir / "bin");
  fenlatch_test::write_file(dir / ".env", "SNAPWRIGHT_ENV_PARENT=1");
  ASSERT_EQ(::chmod((dir / ".env").c_str(), 0600), 0);
  fenlatch_test::ScopedEnv clear("SNAPWRIGHT_ENV_PARENT", nullptr);
  const auto outcome = load_environment_file(dir / "bin", ::geteuid());
  EXPECT_FALSE(outcome.loaded.has_value());
  EXPECT_EQ(std::getenv("SNAPWRIGHT_ENV_PARENT"), nullptr);
}
