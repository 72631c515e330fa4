#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/support.hpp"

namespace utils = fenlatch_core::utils;
namespace proc = fenlatch_core::process;
using fenlatch_test::ScopedEnv;
using fenlatch_test::TempDir;

TEST(TrimUnicode, EveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0x\xC2\x85", "x"},                               // no-break space, next line
      {"\xE3\x80\x80\xE2\x80\xA8x\xE2\x80\xA9\xE2\x81\x9F", "x"},  // ideographic, separators
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE1\x9A\x80x", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                      // zero-width space is not white space
      {"x\xC2\xA0y", "x\xC2\xA0y"},                              // inner spaces stay
      {" \xC2\xA0 ", ""},
      {"", ""},
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::trim_unicode(c.in), c.out) << c.in;
}

TEST(LowercaseUnicode, PathsCompareWhateverTheirCase) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\Ann\\Docs", "c:\\users\\ann\\docs"},
      {"/Users/\xC3\x84NNE/\xC3\x96l", "/users/\xC3\xA4nne/\xC3\xB6l"},  // umlauts
      {"\xD0\x94\xD0\xBE\xD0\x9A", "\xD0\xB4\xD0\xBE\xD0\xBA"},      // Cyrillic
      {"\xE2\x84\xAA", "k"},                                            // Kelvin sign
      {"\xC4\xB0", "i\xCC\x87"},                                        // capital I with dot
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                       // final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                       // sigma inside a word
      {"\xF0\x9F\x98\x80" "A", "\xF0\x9F\x98\x80" "a"},
      {"A\xff" "B", "a\xff" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::lowercase_unicode(c.in), c.out) << c.in;
}

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                      // truncated 3-byte sequence: one U+FFFD
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::to_utf8_lossy(c.in), c.out);
  EXPECT_FALSE(utils::is_valid_utf8("\xc0\xaf"));
}

TEST(ParseI32, Table) {
  EXPECT_EQ(utils::parse_i32("42"), 42);
  EXPECT_EQ(utils::parse_i32("+42"), 42);
  EXPECT_EQ(utils::parse_i32("-3"), -3);
  for (const char* bad : {"", "+", "++1", "+-1", "1x", " 1", "2147483648"}) {
    EXPECT_FALSE(utils::parse_i32(bad).has_value()) << bad;
  }
}

TEST(ParseU64, Table) {
  EXPECT_EQ(utils::parse_u64("0"), 0u);
  EXPECT_EQ(utils::parse_u64("+18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-1", "++1", "+-1", "1x", " 1", "18446744073709551616"}) {
    EXPECT_FALSE(utils::parse_u64(bad).has_value()) << bad;
  }
}

TEST(SplitLines, LineFeedsCarriageReturnsAndTheLastLine) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(utils::split_lines(""), V{});
  EXPECT_EQ(utils::split_lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(utils::split_lines("a\n"), V{"a"});
  // Only a carriage return before a line feed ends a line.
  EXPECT_EQ(utils::split_lines("a\rb\r"), V{"a\rb\r"});
}

TEST(LowercaseForMatch, AsciiAndTheKelvinSign) {
  EXPECT_EQ(utils::lowercase_for_match("Data Units READ:"), "data units read:");
  EXPECT_EQ(utils::lowercase_for_match("UN\u212ANOWN"), "unknown");
  // Other non-ASCII text is kept as it is.
  EXPECT_EQ(utils::lowercase_for_match("\u0130D \xff"), "\u0130d \xff");
}

TEST(DefaultVaultPath, FollowsTmpdir) {
  ScopedEnv tmp("TMPDIR", "/var/x");
  EXPECT_EQ(fenlatch_core::constants::get_default_secure_vault_path(), "/var/x/fenlatch-local-vault");
}

TEST(TempFileGuard, RemovesItsFileOnEveryExit) {
  TempDir dir;
  const auto f = dir / "pw";
  fenlatch_test::write_file(f, "secret");
  { utils::TempFileGuard g(f); }
  EXPECT_FALSE(std::filesystem::exists(f));
  { utils::TempFileGuard g(dir / "never-made"); }  // a missing file is fine
  try {
    fenlatch_test::write_file(f, "secret");
    utils::TempFileGuard g(f);
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(std::filesystem::exists(f));
}

TEST(Process, CapturesOutputsStatusAndEnvironment) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "echo out; echo err >&2; echo \"$FOO\"; exit 3"};
  o.env_overrides = {{"FOO", "bar"}};
  auto r = proc::run_capture(o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "out\nbar\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(std::getenv("FOO"), nullptr) << "overrides reach the child only";
}

TEST(Process, AnOutputLimitKeepsThatMuchOfEachStreamAndCountsTheRest) {
  proc::SpawnOptions o;
  // 3 MB on standard output, a short line on standard error, then exit 5:
  // the program runs to its end although only part of its output is kept.
  o.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero; echo tail >&2; exit 5"};
  auto r = proc::run_capture(o, std::chrono::seconds(60), 1000);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, std::string(1000, '\0'));
  EXPECT_EQ(r->out_total, 3000000u);
  EXPECT_EQ(r->err, "tail\n");
  EXPECT_EQ(r->err_total, 5u);
  EXPECT_TRUE(r->truncated());
  EXPECT_EQ(r->status.code, 5);

  auto whole = proc::run_capture(o);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->out.size(), 3000000u);
  EXPECT_FALSE(whole->truncated());
}

TEST(Process, ChildInheritsNoDescriptorBeyondStdio) {
  // Deliberately without O_CLOEXEC, and well above the lowest free number:
  // that one is where ls opens its own listing in the child.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 3);
  const int leaked = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(leaked, 50);
  proc::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
  auto r = proc::run_capture(o);
  ::close(leaked);
  ASSERT_TRUE(r.ok());
  // ls itself opens one descriptor for the listing; nothing of ours is there.
  EXPECT_EQ(r->out.find(std::to_string(leaked) + "\n"), std::string::npos) << r->out;
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30"};
  auto r = proc::run_capture(o, std::chrono::milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos);
}

TEST(Process, MissingProgramIsAnError) {
  proc::SpawnOptions o;
  o.argv = {"/nonexistent/prog"};
  EXPECT_FALSE(proc::spawn(o).ok());
  EXPECT_FALSE(proc::find_in_path("definitely-not-a-program-xyz").has_value());
  EXPECT_TRUE(proc::find_in_path("sh").has_value());
}
