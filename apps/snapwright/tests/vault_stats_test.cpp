// Repository statistics against the real restic 0.14 on repositories in
// temporary folders; the scripted restic only for an answer 0.14 never gives.

#include "backup/vault_stats.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>

#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/fake_restic.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
using snapwright::backup::collect_vault_stats;
using snapwright::backup::dir_size_recursive;
using snapwright::backup::parse_restic_stats_output;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

class VaultStats : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = fenlatch_test::installed_restic();
    ASSERT_FALSE(engine_.empty()) << "restic is not installed (scripts/setup installs it)";
    repo_ = (work_ / "repo").string();
    restic({"init"});
  }

  void restic(std::initializer_list<std::string> args, const std::string& password = "correct horse") {
    fenlatch_core::process::SpawnOptions o;
    o.argv = {engine_, "-r", repo_};
    o.argv.insert(o.argv.end(), args);
    o.env_overrides["RESTIC_PASSWORD"] = password;
    o.env_overrides["RESTIC_CACHE_DIR"] = (work_ / "cache").string();
    auto r = fenlatch_core::process::run_capture(o, std::chrono::seconds(120));
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->status.success()) << r->err;
  }

  fenlatch_core::Result<snapwright::backup::SecureVaultStats> stats(const std::string& password = "correct horse") {
    return fenlatch_test::run_async(collect_vault_stats(engine_, repo_, password, engine_env()));
  }

  // restic's cache in the test's folder: its default lies in the home folder.
  std::map<std::string, std::string> engine_env() const { return {{"RESTIC_CACHE_DIR", (work_ / "cache").string()}}; }

  fenlatch_test::TempDir work_;
  std::string engine_;
  std::string repo_;
};

}  // namespace

TEST_F(VaultStats, AnEmptyRepositoryHasNothingToRestoreAndSavesNothing) {
  auto s = stats();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(*s, (snapwright::backup::SecureVaultStats{0, 0, 0, 0, 0.0}));
}

TEST_F(VaultStats, TwoSnapshotsOfMostlyTheSameDataShowTheirRestoreSizesAndTheSaving) {
  const fs::path src = work_ / "src";
  fs::create_directories(src / "sub");
  // Random bytes do not compress: what the repository stores is close to
  // the data once, whatever the number of snapshots.
  fenlatch_test::write_file(src / "a.bin", random_bytes(200000, 1));
  fenlatch_test::write_file(src / "sub" / "b.bin", random_bytes(100000, 2));
  restic({"backup", src.string(), "--host", "h"});
  fenlatch_test::write_file(src / "c.bin", random_bytes(50000, 3));
  restic({"backup", src.string(), "--host", "h"});

  auto s = stats();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->latest_restore_size, 350000u);
  EXPECT_EQ(s->total_restore_size, 300000u + 350000u);
  EXPECT_GE(s->total_raw_size, 350000u);
  EXPECT_LT(s->total_raw_size, 400000u);
  EXPECT_EQ(s->saved_dedup_size, s->total_restore_size - s->total_raw_size);
  EXPECT_DOUBLE_EQ(s->dedup_percentage,
                   static_cast<double>(s->saved_dedup_size) / static_cast<double>(s->total_restore_size) * 100.0);
  EXPECT_GT(s->dedup_percentage, 38.0);
  EXPECT_LT(s->dedup_percentage, 46.2);
}

TEST_F(VaultStats, QueryFailuresNameTheQueryThatFailedFirst) {
  fenlatch_test::TempDir fake_dir;
  fenlatch_test::FakeResticSpec no_total_spec;
  no_total_spec.stdout_bytes = "{\"total_file_count\":3}\n";
  // Every run adds its arguments on one line, and whether it was given a
  // password.
  no_total_spec.shell = "echo \"$* password=${RESTIC_PASSWORD:+set}\" >> " + (fake_dir / "runs").string();
  const fs::path no_total = fenlatch_test::write_fake_restic(fake_dir.path(), no_total_spec);
  struct Case {
    const char* name;
    std::string engine;
    std::string password;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"wrong password", engine_, "not the password",
       "latest stats query failed: Restic stats failed: Fatal: wrong password or no key found"},
      {"an answer without total_size", no_total.string(), "x",
       "latest stats query failed: Failed to parse stats JSON: missing field `total_size`"},
      {"no engine program", (work_ / "missing-restic").string(), "x",
       "latest stats query failed: Failed to execute stats command: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = fenlatch_test::run_async(collect_vault_stats(c.engine, repo_, c.password, engine_env()));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message.rfind(c.expected_prefix, 0), 0u) << s.error().message;
  }
  // The scripted engine was asked the three ways, the password only in its
  // environment.
  const std::string runs = fenlatch_test::read_file(fake_dir / "runs");
  const std::string repo = "-r local:" + repo_ + " --no-lock stats";
  EXPECT_NE(runs.find(repo + " latest --json password=set\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find(repo + " --mode raw-data --json password=set\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find(repo + " --json password=set\n"), std::string::npos) << runs;
  EXPECT_EQ(fenlatch_test::occurrences(runs, "\n"), 3u) << runs;
}

// A lock file that another restic removed between this one listing the locks
// and reading them: restic 0.14 retries reading it for a minute and a half. The
// queries read without a lock, so the figures come back at once. (A dangling
// link is a lock that is listed and can never be read.)
TEST_F(VaultStats, ALockFileThatVanishedWhileBeingReadDoesNotHoldTheCountBack) {
  const fs::path src = work_ / "src";
  fs::create_directories(src);
  fenlatch_test::write_file(src / "a.bin", random_bytes(1000, 4));
  restic({"backup", src.string(), "--host", "h"});
  fs::create_symlink(work_ / "gone", fs::path(repo_) / "locks" / std::string(64, 'a'));

  auto pending = std::async(std::launch::async, [this] { return stats(); });
  // restic 0.14 gives up on such a lock after a minute and a half; the
  // queries take a second or two.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(45)), std::future_status::ready)
      << "the statistics waited on a lock file that is gone";
  auto s = pending.get();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->latest_restore_size, 1000u);
}

TEST(ResticStatsOutput, ReadsTheTotalAndRefusesWhatIsNotAnAnswer) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t total;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"total_size":42,"total_file_count":3,"snapshots_count":1})", true, 42, ""},
      {"{\"total_size\":0}\n", true, 0, ""},
      {R"({"total_size":1,"total_blob_count":2,"unknown":{"x":[1]}})", true, 1, ""},
      {R"({"total_file_count":3})", false, 0, "missing field `total_size`"},
      {R"({"total_size":-1})", false, 0, "total_size"},
      {R"({"total_size":1,"total_file_count":"3"})", false, 0, "total_file_count"},
      {R"({"total_size":1} {"total_size":2})", false, 0, ""},
      {R"([42])", false, 0, "expected struct ResticStatsOutput"},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_restic_stats_output(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->total_size, c.total);
    } else {
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
  }
}

TEST(DirSizeRecursive, CountsFilesAndLinksButNeverFollowsALink) {
  fenlatch_test::TempDir dir;
  EXPECT_EQ(dir_size_recursive(dir / "missing").value_or(1), 0u);
  fenlatch_test::write_file(dir / "ten", "0123456789");
  fs::create_directories(dir / "sub" / "deeper");
  fenlatch_test::write_file(dir / "sub" / "five", "abcde");
  EXPECT_EQ(dir_size_recursive(dir.path()).value_or(0), 15u);
  // A link to the parent folder and one to a large file count only their own
  // length (the length of the target text).
  const std::string up = "..";
  fs::create_symlink(up, dir / "sub" / "loop");
  fenlatch_test::TempDir outside;
  fenlatch_test::write_file(outside / "big", std::string(100000, 'x'));
  const std::string target = (outside / "big").string();
  fs::create_symlink(target, dir / "big-link");
  EXPECT_EQ(dir_size_recursive(dir.path()).value_or(0), 15u + up.size() + target.size());
  EXPECT_EQ(dir_size_recursive(dir / "ten").value_or(1), 0u);
  // A link where the folder should be is refused, not followed.
  fs::create_directory_symlink(outside.path(), dir / "leaf");
  auto through_link = dir_size_recursive(dir / "leaf");
  ASSERT_FALSE(through_link.ok());
  EXPECT_NE(through_link.error().message.find("is a symbolic link"), std::string::npos) << through_link.error().message;
}
