// The pieces of a job's record that need no peer: the capped job log, the
// job-run report body, the snapshot row and the phase labels of progress.

#include <gtest/gtest.h>

#include "backup/job_record.hpp"
#include "backup/progress_recorder.hpp"
#include "backup/snapshot_record.hpp"
#include "config/host_identity.hpp"
#include "fenlatch_test/support.hpp"

using namespace snapwright::backup;
using nlohmann::json;

TEST(JobLog, KeepsTheNewestFiveThousandLines) {
  JobLog log;
  for (int i = 0; i < 5000; ++i) push_log_line(log, "line " + std::to_string(i));
  ASSERT_EQ(log.size(), 5000u);
  EXPECT_EQ(log.front(), "line 0");
  push_log_line(log, "one more");
  EXPECT_EQ(log.size(), 5000u);
  EXPECT_EQ(log.front(), "line 1");
  EXPECT_EQ(log.back(), "one more");
}

TEST(JobRunReport, BodyTable) {
  const std::uint64_t finish = 1734120000;  // 2024-12-13T20:00:00Z
  JobLog quoted;
  push_log_line(quoted, "said \"hi\"\nthen left");
  push_log_line(quoted, "second");
  struct Case {
    const char* name;
    JobRunReport report;
    JobLog log;
    const char* body;
  };
  const Case cases[] = {
      {"failed with an error, no byte counts",
       {"failed", "Source folder missing", std::nullopt, std::nullopt, finish - 5},
       {},
       R"({"error_message":"Source folder missing","finished_at":"2024-12-13T20:00:00Z","raw_log_url":"[]","status":"failed"})"},
      {"completed with zero bytes",
       {"completed", std::nullopt, 0, 0, finish - 65},
       {},
       R"({"bytes_added":0,"bytes_processed":0,"duration_seconds":65,"finished_at":"2024-12-13T20:00:00Z","raw_log_url":"[]","status":"completed"})"},
      {"quotes and line breaks in the log are escaped inside the array text",
       {"cancelled", std::nullopt, 10, 4, finish},
       quoted,
       R"({"bytes_added":4,"bytes_processed":10,"duration_seconds":0,"finished_at":"2024-12-13T20:00:00Z","raw_log_url":"[\"said \\\"hi\\\"\\nthen left\",\"second\"]","status":"cancelled"})"},
      {"a clock set back gives a duration of 0",
       {"completed", std::nullopt, 7, std::nullopt, finish + 3600},
       {},
       R"({"bytes_processed":7,"duration_seconds":0,"finished_at":"2024-12-13T20:00:00Z","raw_log_url":"[]","status":"completed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(job_run_patch_body(c.report, c.log, finish).dump(), c.body);
  }
  JobLog bad;
  push_log_line(bad, "caf\xff");
  EXPECT_EQ(encode_job_log(bad), "[\"caf\xEF\xBF\xBD\"]");
}

TEST(SnapshotRow, GoldenTextWithSortedKeys) {
  snapwright::config::CloudVaultContext cloud;
  cloud.tenant_id = "t-1";
  cloud.bucket_id = "b-1";
  cloud.job_id = "job-main";
  cloud.run_id = "run-9";
  cloud.node_id = "node-3";
  cloud.job_paths["c:/users/ann/docs"] = "job-docs";
  const json row = snapshot_row(cloud, "abc123", "s3:https://h/b", "laptop", "C:\\Users\\Ann\\Docs", 0, "ann",
                                "2024-12-13T20:00:00Z");
  EXPECT_EQ(row.dump(),
            R"({"bucket_id":"b-1","compressed_size_bytes":0,"deduplicated_size_bytes":0,"engine":"restic","hostname":"laptop","job_id":"job-docs","native_id":"abc123","node_id":"node-3","original_size_bytes":0,"repository_path":"s3:https://h/b","run_id":"run-9","snapshot_time":"2024-12-13T20:00:00Z","source_paths":["C:\\Users\\Ann\\Docs"],"tags":["job-docs"],"tenant_id":"t-1","username":"ann"})");
}

TEST(SnapshotRow, PathLookupTable) {
  snapwright::config::CloudVaultContext cloud;
  cloud.job_id = "job-main";
  cloud.job_paths["/users/ann/docs"] = "job-docs";
  cloud.job_paths["/srv/données"] = "job-data";
  struct Case {
    const char* path;
    const char* job;
  } cases[] = {
      {"/Users/Ann/Docs", "job-docs"},
      {"\\USERS\\ANN\\DOCS", "job-docs"},
      {"/SRV/DONNÉES", "job-data"},
      {"/users/ann/docs/", "job-main"},
      {"/elsewhere", "job-main"},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_job_id(cloud, c.path), c.job) << c.path;
  cloud.job_paths.clear();
  EXPECT_EQ(snapshot_job_id(cloud, "/Users/Ann/Docs"), "job-main");
}

TEST(SnapshotRow, UserNameTable) {
  struct Case {
    const char* username;
    const char* user;
    const char* expected;
  } cases[] = {
      {"winuser", "unixuser", "winuser"},
      {nullptr, "unixuser", "unixuser"},
      {nullptr, nullptr, "fenlatch"},
      {"bad\xff", "unixuser", "unixuser"},
      {"bad\xff", "also\xfe", "fenlatch"},
  };
  for (const auto& c : cases) {
    fenlatch_test::ScopedEnv a("USERNAME", c.username);
    fenlatch_test::ScopedEnv b("USER", c.user);
    EXPECT_EQ(snapshot_username(), c.expected);
  }
}

TEST(ProgressPhases, ScalingTable) {
  struct Case {
    const char* name;
    std::optional<double> percent;
    std::optional<std::string> file;
    bool mirror;
    std::optional<double> scaled;
    std::string labelled;
  };
  const Case cases[] = {
      {"cloud phase halves and labels a path", 42.0, "/a/b", false, 21.0, "[Cloud S3] /a/b"},
      {"mirror phase adds 50 and labels a missing file", 42.0, std::nullopt, true, 71.0,
       "[Local Mirror] Synchronizing..."},
      {"a missing percentage stays missing", std::nullopt, "x", true, std::nullopt, "[Local Mirror] x"},
      {"zero in the mirror phase", 0.0, std::nullopt, false, 0.0, "[Cloud S3] Synchronizing..."},
      {"the end of the mirror phase is 100", 100.0, "", true, 100.0, "[Local Mirror] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProgressEvent e;
    e.percent_done = c.percent;
    e.current_file = c.file;
    e.folder_percent_done = 42.0;
    scale_for_phase(e, c.mirror);
    EXPECT_EQ(e.percent_done, c.scaled);
    EXPECT_EQ(e.current_file, std::optional<std::string>(c.labelled));
    EXPECT_EQ(e.folder_percent_done, std::optional<double>(42.0));
  }
}

TEST(ProgressPhases, NodeIdsThatCanNameASubject) {
  for (const char* ok : {"node-1", "4f1c2e9a-0b7d-4c8e-9f3a-2d6b8e1c5a70", "n_1"}) EXPECT_TRUE(is_subject_token(ok)) << ok;
  for (const char* bad : {"", "a.b", "a*", ">", "a b", "a\tb", "a\nb"}) EXPECT_FALSE(is_subject_token(bad)) << bad;
}
