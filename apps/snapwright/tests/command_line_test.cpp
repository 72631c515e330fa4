// The restic backup command line and its upload limit, from settings, plus
// an acceptance run of real restic 0.14 on the command lines it builds.

#include "backup/command_line.hpp"

#include <gtest/gtest.h>

#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
using snapwright::backup::BackupRunContext;
using snapwright::backup::build_backup_command;
using snapwright::backup::parse_hhmm;
using snapwright::backup::upload_limit_kib_per_s;
using snapwright::config::BackupRequest;

namespace {

// The job-owned state a run context lends out.
struct RunFixture {
  BackupRequest request;
  std::uint64_t processed = 0, added = 0;
  std::optional<snapwright::config::CloudVaultContext> cloud;
  snapwright::config::HostIdentity identity;
  std::optional<fenlatch_core::bus::Client> bus;
  fenlatch_core::jobs::JobClaim claim;
  snapwright::backup::JobLog log;
  fenlatch_core::runtime::CancelReceiver cancel;
  snapwright::backup::ProgressState progress;
  // The engine's cache folder is made here, never in the machine's own.
  fenlatch_test::TempDir dir;

  std::optional<std::string> cache_dir() const { return (dir.path() / "cache").string(); }

  BackupRunContext context(std::string engine, bool manual) {
    return BackupRunContext{"job-7", {"/src"}, "host-a", std::move(engine), request, processed, added, cloud,
                            nullptr, identity, "", bus, nullptr, claim, log, cancel, progress, manual};
  }
};

std::vector<std::string> tail_from(const std::vector<std::string>& argv, std::size_t from) {
  return std::vector<std::string>(argv.begin() + static_cast<std::ptrdiff_t>(from), argv.end());
}

}  // namespace

TEST(CommandLine, OptionsFollowTheSettingsAndThePathComesLastAfterDoubleDash) {
  struct Case {
    const char* name;
    std::function<void(BackupRequest&)> set;
    bool manual, mirror;
    std::vector<std::string> expected;  // everything after "-r <repo>"
  } cases[] = {
      {"defaults", [](BackupRequest&) {}, false, false,
       {"backup", "--tag", "job-7", "--host", "host-a", "--json", "--", "--password-command=x"}},
      {"manual mirror", [](BackupRequest&) {}, true, true,
       {"backup", "--tag", "job-7-mirror", "--tag", "manual", "--host", "host-a", "--json", "--",
        "--password-command=x"}},
      {"every option",
       [](BackupRequest& r) {
         r.no_lock = true;
         r.s3_pack_size = 32;
         r.compression_level = "max";
         r.exclude_caches = true;
         r.ignore_inode = true;
         r.cleanup_cache = true;
         r.exclude_larger_than = 500;
         r.exclude_patterns = {"*.tmp", "*.tmp"};
         r.policy_exclude_patterns = {" *.log ", "", "*.tmp", "node_modules"};
         r.bandwidth = 2;
       },
       false, false,
       {"backup", "--tag", "job-7", "--host", "host-a", "--json", "--no-lock", "--pack-size", "32", "--compression",
        "max", "--exclude-caches", "--ignore-inode", "--cleanup-cache", "--exclude-larger-than", "500M", "--exclude",
        "*.tmp", "--exclude", "*.tmp", "--exclude", "*.log", "--exclude", "node_modules", "--limit-upload", "2048",
        "--", "--password-command=x"}},
      {"compression auto is restic's own default", [](BackupRequest& r) { r.compression_level = "auto"; }, false,
       false, {"backup", "--tag", "job-7", "--host", "host-a", "--json", "--", "--password-command=x"}},
  };
  for (auto& c : cases) {
    RunFixture f;
    c.set(f.request);
    auto cmd = build_backup_command(f.context("/usr/bin/restic", c.manual), "--password-command=x", "local:/vault",
                                    "pw", "AK", "SK", "eu", false, c.mirror, f.cache_dir());
    ASSERT_GE(cmd.argv.size(), 3u) << c.name;
    EXPECT_EQ(cmd.argv[1], "-r");
    EXPECT_EQ(cmd.argv[2], "local:/vault");
    EXPECT_EQ(tail_from(cmd.argv, 3), c.expected) << c.name;
    // Keys reach restic only for a remote repository.
    EXPECT_EQ(cmd.env_overrides.count("AWS_ACCESS_KEY_ID"), 0u) << c.name;
  }
}

TEST(CommandLine, EnvironmentAndConnectionsOfAnObjectStoreRepository) {
  RunFixture f;
  f.request.concurrency = 4;
  f.request.s3_connections = 8;
  auto cmd = build_backup_command(f.context("/usr/bin/restic", false), "/src", "s3:https://s3.example/bkt", "pw",
                                  "AK", "SK", "eu", true, false, f.cache_dir());
  EXPECT_EQ(cmd.env_overrides["GOMAXPROCS"], "4");
  EXPECT_EQ(cmd.env_overrides["RESTIC_CONNECTIONS"], "8");
  EXPECT_EQ(cmd.env_overrides["AWS_ACCESS_KEY_ID"], "AK");
  EXPECT_EQ(cmd.env_overrides["AWS_SECRET_ACCESS_KEY"], "SK");
  auto o = std::find(cmd.argv.begin(), cmd.argv.end(), "-o");
  ASSERT_NE(o, cmd.argv.end());
  EXPECT_EQ(*(o + 1), "s3.connections=8");
  EXPECT_LT(o, std::find(cmd.argv.begin(), cmd.argv.end(), "--"));
  for (const auto& a : cmd.argv) EXPECT_EQ(a.find("SK"), std::string::npos) << "no secret on the command line";
}

TEST(CommandLine, OptionsTheInstalledResticLacksAreLeftOut) {
  const std::string engine = fenlatch_test::installed_restic();
  ASSERT_FALSE(engine.empty());
  RunFixture f;
  f.request.use_fs_snapshot = true;
  f.request.stuck_request_timeout = 120;
  auto cmd = build_backup_command(f.context(engine, false), "/src", "local:/vault", "pw", "", "", "", false, false,
                                  f.cache_dir());
  // restic 0.14 on Linux has neither option.
  for (const auto& a : cmd.argv) {
    EXPECT_NE(a, "--use-fs-snapshot");
    EXPECT_NE(a, "--stuck-request-timeout");
  }
}

TEST(UploadLimit, HoursAndMinutesParse) {
  const std::pair<const char*, std::optional<std::pair<std::uint32_t, std::uint32_t>>> cases[] = {
      {"09:05", std::pair{9u, 5u}}, {"9:5", std::pair{9u, 5u}},    {"+9:+5", std::pair{9u, 5u}},
      {"23:59", std::pair{23u, 59u}}, {"24:00", std::nullopt},     {"12:60", std::nullopt},
      {"-1:00", std::nullopt},        {"9:00:00", std::nullopt},   {"900", std::nullopt},
      {" 9:00", std::nullopt},        {"", std::nullopt},          {"4294967296:00", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_hhmm(text), expected) << text;
}

TEST(UploadLimit, WindowCeilingAndUnits) {
  struct Case {
    const char* name;
    std::function<void(BackupRequest&)> set;
    std::uint32_t minute;
    std::uint64_t kib;
  } cases[] = {
      {"no scheduler: the plain limit", [](BackupRequest& r) { r.bandwidth = 3; }, 600, 3072},
      {"no scheduler, no limit", [](BackupRequest& r) { r.bandwidth = 0; }, 600, 0},
      {"inside work hours",
       [](BackupRequest& r) {
         r.bandwidth_scheduler_enabled = true;
         r.work_hours_start = "09:00";
         r.work_hours_end = "17:00";
         r.work_hours_limit = 2;
         r.off_peak_limit = 10;
       },
       9 * 60, 2048},
      {"end of window is off-peak",
       [](BackupRequest& r) {
         r.bandwidth_scheduler_enabled = true;
         r.work_hours_start = "09:00";
         r.work_hours_end = "17:00";
         r.work_hours_limit = 2;
         r.off_peak_limit = 10;
       },
       17 * 60, 10240},
      {"window over midnight, after start",
       [](BackupRequest& r) {
         r.bandwidth_scheduler_enabled = true;
         r.work_hours_start = "22:00";
         r.work_hours_end = "06:00";
         r.work_hours_limit = 1;
         r.off_peak_limit = 5;
       },
       23 * 60, 1024},
      {"window over midnight, before end",
       [](BackupRequest& r) {
         r.bandwidth_scheduler_enabled = true;
         r.work_hours_start = "22:00";
         r.work_hours_end = "06:00";
         r.work_hours_limit = 1;
         r.off_peak_limit = 5;
       },
       5 * 60 + 59, 1024},
      {"unreadable window: off-peak",
       [](BackupRequest& r) {
         r.bandwidth_scheduler_enabled = true;
         r.work_hours_start = "nine";
         r.work_hours_end = "17:00";
         r.work_hours_limit = 1;
         r.off_peak_limit = 5;
       },
       10 * 60, 5120},
      {"a ceiling below 8 Mbit/s still limits",
       [](BackupRequest& r) {
         r.bandwidth_scheduler_enabled = true;
         r.off_peak_limit = 0;
         r.bandwidth_limit_mbps = 4.0;  // 0.5 MB/s
       },
       0, 512},
      {"a tiny ceiling never becomes unlimited",
       [](BackupRequest& r) {
         r.bandwidth_scheduler_enabled = true;
         r.off_peak_limit = 7;
         r.bandwidth_limit_mbps = 0.001;
       },
       0, 1},
      {"the ceiling caps a larger limit",
       [](BackupRequest& r) {
         r.bandwidth_scheduler_enabled = true;
         r.off_peak_limit = 100;
         r.bandwidth_limit_mbps = 80.0;  // 10 MB/s
       },
       0, 10240},
  };
  for (auto& c : cases) {
    BackupRequest r;
    c.set(r);
    EXPECT_EQ(upload_limit_kib_per_s(r, c.minute), c.kib) << c.name;
  }
}

TEST(CommandLine, RealResticAcceptsTheDefaultAndTheFullCommandLines) {
  const std::string engine = fenlatch_test::installed_restic();
  ASSERT_FALSE(engine.empty());
  fenlatch_test::TempDir work;
  fs::create_directories(work / "-src");
  fenlatch_test::write_file(work / "-src" / "a.txt", "hello\n");
  fenlatch_test::write_file(work / "-src" / "skip.log", "excluded\n");
  fenlatch_test::ResticRepo repo((work / "vault").string(), "pw", work / "cache");
  repo.init();
  for (bool full : {false, true}) {
    RunFixture f;
    if (full) {
      f.request.s3_pack_size = 16;
      f.request.compression_level = "max";
      f.request.exclude_caches = true;
      f.request.ignore_inode = true;
      f.request.cleanup_cache = true;
      f.request.exclude_larger_than = 10;
      f.request.exclude_patterns = {"*.log"};
      f.request.bandwidth = 50;
      f.request.concurrency = 2;
      f.request.use_fs_snapshot = true;
      f.request.stuck_request_timeout = 60;
    }
    const std::optional<std::string> cache = (work / "cache").string();
    auto cmd = build_backup_command(f.context(engine, full), (work / "-src").string(), "local:" + repo.repository(),
                                    "pw", "", "", "", false, false, cache);
    auto ran = fenlatch_core::process::run_capture(cmd, std::chrono::seconds(120));
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_TRUE(ran->status.success()) << ran->err;
    EXPECT_NE(ran->out.find("\"message_type\":\"summary\""), std::string::npos);
  }
  EXPECT_EQ(repo.snapshot_ids().size(), 2u);
  const std::string listed = repo.must({"ls", "latest"});
  EXPECT_NE(listed.find("a.txt"), std::string::npos);
  EXPECT_EQ(listed.find("skip.log"), std::string::npos) << "the exclude pattern reached restic";
}
