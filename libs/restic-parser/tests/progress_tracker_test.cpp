#include "restic_parser/progress_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "restic_parser/restic_message.hpp"

using restic_parser::DaemonProgressEvent;
using restic_parser::ProgressTracker;

namespace {

constexpr std::int64_t FIXED_SECONDS = 1734120000;
std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(FIXED_SECONDS));
}

std::vector<std::string> fixture_lines() {
  std::ifstream in(std::string(FENLATCH_TEST_DATA_DIR) + "/restic_0.14_backup_lines.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// What an event must carry besides the fields every tracker event shares.
struct Want {
  std::uint64_t files_done;
  std::optional<std::uint64_t> files_total;
  std::uint64_t bytes_done;
  std::optional<std::uint64_t> bytes_total;
  double percent_done;
  std::optional<std::string> current_file;
  std::optional<std::int64_t> upload_speed_bps;
  std::optional<std::int64_t> eta_seconds;
  double folder_percent_done;
};

void near(double actual, double expected, const std::string& what) {
  EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-12 + 1e-12) << what;
}

void expect_event(const DaemonProgressEvent& ev, const ProgressTracker& t, const Want& w,
                  const std::string& ctx) {
  EXPECT_EQ(ev.run_id, "run-" + t.job_id) << ctx;
  EXPECT_EQ(ev.job_id, t.job_id) << ctx;
  EXPECT_EQ(ev.node_id, "local-node") << ctx;
  EXPECT_EQ(ev.event_kind, 3) << ctx;
  EXPECT_EQ(ev.timestamp, "1734120000s") << ctx;
  EXPECT_EQ(ev.files_done, w.files_done) << ctx;
  EXPECT_EQ(ev.files_total, w.files_total) << ctx;
  EXPECT_EQ(ev.bytes_done, w.bytes_done) << ctx;
  EXPECT_EQ(ev.bytes_total, w.bytes_total) << ctx;
  ASSERT_TRUE(ev.percent_done.has_value()) << ctx;
  near(*ev.percent_done, w.percent_done, ctx + " percent_done");
  EXPECT_EQ(ev.current_file, w.current_file) << ctx;
  EXPECT_EQ(ev.upload_speed_bps, w.upload_speed_bps) << ctx;
  EXPECT_EQ(ev.download_speed_bps, std::nullopt) << ctx;
  EXPECT_EQ(ev.eta_seconds, w.eta_seconds) << ctx;
  EXPECT_EQ(ev.active_folder_index, t.active_folder_index) << ctx;
  ASSERT_TRUE(ev.folder_percent_done.has_value()) << ctx;
  near(*ev.folder_percent_done, w.folder_percent_done, ctx + " folder_percent_done");
  EXPECT_EQ(ev.log_line, std::nullopt) << ctx;
}

struct TrackerState {
  std::uint64_t completed_files;
  std::uint64_t completed_bytes;
  double folder_percent_done;
  // The job's figures as the tracker last knew them, the current path's
  // included: what the run's tick and output-line records carry.
  std::uint64_t files_done;
  std::uint64_t bytes_done;
};

}  // namespace

// Lines captured from restic 0.14 backing up two folders, replayed as one job
// of two paths; plain-text and error lines in between must change nothing.
TEST(ProgressTracker, ReplaysCapturedResticLinesAcrossTwoPaths) {
  const auto lines = fixture_lines();
  ASSERT_EQ(lines.size(), 13u);
  const std::string U_FFFD = "\xEF\xBF\xBD";
  struct Row {
    int fixture_line;  // 1-based
    int path_index;    // the run moves to this path before the line
    std::optional<Want> want;
    TrackerState after;
  } rows[] = {
      {1, 0, Want{0, 1, 0, 30000000, 0.0, std::nullopt, 0, std::nullopt, 0.0}, {0, 0, 0.0, 0, 0}},
      {2, 0,
       Want{1, 202, 1, 30001693, 3.3331452328373605e-6 / 2, "/src/odd_" + U_FFFD + U_FFFD + "name.txt", 8,
            std::nullopt, 3.3331452328373605e-6},
       {0, 0, 3.3331452328373605e-6, 1, 1}},
      {3, 0,
       Want{70, 202, 2350711, 30001693, 7.835261163428343 / 2, "/src/sub/f161.txt", 2350711 * 8,
            std::nullopt, 7.835261163428343},
       {0, 0, 7.835261163428343, 70, 2350711}},
      {9, 0,
       Want{200, 202, 25796803, 30001693, 85.98449094189451 / 2, "/src/big.bin", 25796803 * 8,
            std::nullopt, 85.98449094189451},
       {0, 0, 85.98449094189451, 200, 25796803}},
      {4, 0, Want{202, 202, 30001693, 30001693, 50.0, "/src/big.bin", 30001693LL * 8, std::nullopt, 100.0},
       {0, 0, 100.0, 202, 30001693}},
      {5, 0,
       Want{202, 202, 30001693, 30001693, 50.0, "Snapshot 92217ea1 created for /tmp/rcap/src successfully.",
            std::nullopt, 0, 100.0},
       {202, 30001693, 100.0, 202, 30001693}},
      {6, 0, std::nullopt, {202, 30001693, 100.0, 202, 30001693}},
      {7, 0, std::nullopt, {202, 30001693, 100.0, 202, 30001693}},
      {8, 0, std::nullopt, {202, 30001693, 100.0, 202, 30001693}},
      {10, 0, std::nullopt, {202, 30001693, 100.0, 202, 30001693}},
      {11, 1,
       Want{202, 203, 30001693 + 212974119ULL, 830001693, (26.621764875 + 100.0) / 2, "/src2/huge.bin",
            212974119LL * 8, 2, 26.621764875},
       {202, 30001693, 26.621764875, 202, 30001693 + 212974119ULL}},
      {12, 1, Want{203, 203, 830001693, 830001693, 100.0, std::nullopt, 3200000000LL, std::nullopt, 100.0},
       {202, 30001693, 100.0, 203, 830001693}},
      {13, 1,
       Want{203, 203, 830001693, 830001693, 100.0, "Snapshot b03d0ead created for /tmp/rcap/src2 successfully.",
            std::nullopt, 0, 100.0},
       {203, 830001693, 100.0, 203, 830001693}},
  };
  const std::string paths[] = {"/tmp/rcap/src", "/tmp/rcap/src2"};

  ProgressTracker t("job-7", 2);
  t.clock = &fixed_clock;
  for (const auto& row : rows) {
    if (row.path_index != t.active_folder_index) t.start_folder(row.path_index);
    const std::string& line = lines.at(static_cast<std::size_t>(row.fixture_line - 1));
    const std::string ctx = "fixture line " + std::to_string(row.fixture_line);
    const auto ev = t.process_stdout_line(line, paths[row.path_index]);
    ASSERT_EQ(ev.has_value(), row.want.has_value()) << ctx;
    if (ev) expect_event(*ev, t, *row.want, ctx);
    EXPECT_EQ(t.completed_files, row.after.completed_files) << ctx;
    EXPECT_EQ(t.completed_bytes, row.after.completed_bytes) << ctx;
    near(t.folder_percent_done, row.after.folder_percent_done, ctx + " tracker percent");
    EXPECT_EQ(t.files_done(), row.after.files_done) << ctx;
    EXPECT_EQ(t.bytes_done(), row.after.bytes_done) << ctx;
  }
}

// Lines restic could write, or that a broken engine might, each against a
// tracker that already holds the totals of one finished path.
TEST(ProgressTracker, EdgeLines) {
  struct Row {
    std::string line;
    std::int32_t index;
    std::uint64_t count;
    std::optional<Want> want;
    double percent_after;  // the tracker's path percentage afterwards
  } rows[] = {
      // Only the tag: sums of the carried totals, speed 0 (present).
      {R"({"message_type":"status"})", 0, 1, Want{5, 5, 50, 50, 0.0, std::nullopt, 0, std::nullopt, 0.0}, 0.0},
      {R"({"message_type":"status","seconds_elapsed":0,"bytes_done":10})", 0, 1,
       Want{5, 5, 60, 50, 0.0, std::nullopt, std::nullopt, std::nullopt, 0.0}, 0.0},
      {R"({"message_type":"status","seconds_elapsed":3,"bytes_done":10})", 0, 1,
       Want{5, 5, 60, 50, 0.0, std::nullopt, 24, std::nullopt, 0.0}, 0.0},
      {R"({"message_type":"status","seconds_elapsed":null,"bytes_done":10})", 0, 1,
       Want{5, 5, 60, 50, 0.0, std::nullopt, 80, std::nullopt, 0.0}, 0.0},
      {R"({"message_type":"status","percent_done":0.5})", 1, 4,
       Want{5, 5, 50, 50, 37.5, std::nullopt, 0, std::nullopt, 50.0}, 50.0},
      {R"({"message_type":"status","current_files":[]})", 0, 1,
       Want{5, 5, 50, 50, 0.0, std::nullopt, 0, std::nullopt, 0.0}, 0.0},
      {R"({"message_type":"status","current_files":["/a","/b"],"seconds_remaining":7})", 0, 1,
       Want{5, 5, 50, 50, 0.0, "/b", 0, 7, 0.0}, 0.0},
      // The same status object followed by blanks and a carriage return.
      {"{\"message_type\":\"status\",\"percent_done\":0.25}  \t\r", 0, 1,
       Want{5, 5, 50, 50, 25.0, std::nullopt, 0, std::nullopt, 25.0}, 25.0},
      {R"({"message_type":"status","percent_done":0.25} x)", 0, 1, std::nullopt, 12.0},
      {R"({"message_type":"status","seconds_elapsed":1.5})", 0, 1, std::nullopt, 12.0},
      {R"({"message_type":"status","seconds_elapsed":-1})", 0, 1, std::nullopt, 12.0},
      {R"({"message_type":"status","seconds_elapsed":"12"})", 0, 1, std::nullopt, 12.0},
      {R"({"message_type":"Status"})", 0, 1, std::nullopt, 12.0},
      {R"({"message_type":"exit_error","code":1,"message":"Fatal: repository does not exist"})", 0, 1,
       std::nullopt, 12.0},
      {R"({"message_type":"summary","files_new":1,"files_changed":0,"files_unmodified":0,"total_files_processed":1,"total_bytes_processed":9,"total_duration":0.1})",
       0, 1, std::nullopt, 12.0},
      {R"({"message_type":"summary","files_new":1,"files_changed":0,"files_unmodified":0,"total_files_processed":null,"total_bytes_processed":9,"total_duration":0.1,"snapshot_id":"ab"})",
       0, 1, std::nullopt, 12.0},
      {R"({"message_type":"error","error":"boom","during":"scan","item":"/x"})", 0, 1, std::nullopt, 12.0},
      {R"({"message_type":"error","error":"boom"})", 0, 1, std::nullopt, 12.0},
      {"Fatal: unable to open config file", 0, 1, std::nullopt, 12.0},
      {"", 0, 1, std::nullopt, 12.0},
  };
  for (const auto& row : rows) {
    ProgressTracker t("job-default", row.count);
    t.clock = &fixed_clock;
    t.completed_files = 5;
    t.completed_bytes = 50;
    t.active_folder_index = row.index;
    t.folder_percent_done = 12.0;
    const auto ev = t.process_stdout_line(row.line, "/data");
    ASSERT_EQ(ev.has_value(), row.want.has_value()) << row.line;
    if (ev) expect_event(*ev, t, *row.want, row.line);
    EXPECT_EQ(t.completed_files, 5u) << row.line;
    EXPECT_EQ(t.completed_bytes, 50u) << row.line;
    EXPECT_DOUBLE_EQ(t.folder_percent_done, row.percent_after) << row.line;
  }
}

TEST(ProgressTracker, TwoPathJobSummariesPlaceEachPathInTheWhole) {
  ProgressTracker t("j", 2);
  const std::string summary =
      R"({"message_type":"summary","files_new":3,"files_changed":0,"files_unmodified":0,"total_files_processed":3,"total_bytes_processed":300,"total_duration":0.5,"snapshot_id":"s1"})";
  auto first = t.process_stdout_line(summary, "/a");
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(*first->percent_done, 50.0);
  t.active_folder_index = 1;
  t.folder_percent_done = 0.0;
  auto status = t.process_stdout_line(R"({"message_type":"status","files_done":1,"bytes_done":10})", "/b");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->files_done, 4u);
  EXPECT_EQ(status->bytes_done, 310u);
  EXPECT_DOUBLE_EQ(*status->percent_done, 50.0);
  auto second = t.process_stdout_line(summary, "/b");
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(*second->percent_done, 100.0);
  EXPECT_EQ(second->files_total, 6u);
  EXPECT_EQ(second->bytes_total, 600u);
}

TEST(ProgressTracker, ZeroPathsGivesANonFinitePercentageWithoutFailing) {
  ProgressTracker t("j", 0);
  auto ev = t.process_stdout_line(R"({"message_type":"status","percent_done":0.5})", "/a");
  ASSERT_TRUE(ev);
  EXPECT_FALSE(std::isfinite(*ev->percent_done));
}

TEST(ProgressTracker, TimestampIsWholeUnixSecondsWithSuffix) {
  using std::chrono::system_clock;
  EXPECT_EQ(restic_parser::progress_event_timestamp(system_clock::time_point(std::chrono::milliseconds(
                1734120000999))),
            "1734120000s");
  EXPECT_EQ(restic_parser::progress_event_timestamp(system_clock::time_point(std::chrono::seconds(-5))), "0s");
}
