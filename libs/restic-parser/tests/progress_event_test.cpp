#include "restic_parser/progress_event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "fenlatch_core/crypto.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/support.hpp"

using restic_parser::DaemonProgressEvent;
using restic_parser::encode_progress_event;

namespace {

std::string hex(const std::string& bytes) {
  return fenlatch_core::crypto::encode_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// protoc's own reading of the bytes, in text form.
std::string protoc_decode(const std::string& bytes) {
  fenlatch_test::TempDir dir;
  fenlatch_test::write_file(dir / "event.bin", bytes);
  fenlatch_core::process::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c",
               "protoc --proto_path=\"$1\" --decode=DaemonProgressEvent daemon_progress_event.proto < \"$2\"", "sh",
               FENLATCH_TEST_DATA_DIR, (dir / "event.bin").string()};
  auto run = fenlatch_core::process::run_capture(opts, std::chrono::seconds(20));
  EXPECT_TRUE(run.ok()) << (run ? "" : run.error().message);
  EXPECT_TRUE(run->status.success()) << run->err;
  return run->out;
}

}  // namespace

TEST(EncodeProgressEvent, WireBytesTable) {
  struct Case {
    const char* what;
    DaemonProgressEvent event;
    const char* bytes;
  } cases[] = {
      {"only the kind", {.event_kind = 3}, "2003"},
      {"everything empty", {}, ""},
      {"percent 0 present is written", {.event_kind = 1, .percent_done = 0.0}, "2001490000000000000000"},
      {"optional zeros are written, plain zeros are not",
       {.files_done = 0, .files_total = 0, .bytes_total = 0, .eta_seconds = 0, .active_folder_index = 0},
       "30004000680078 00"},
      {"negative int32 is sign-extended to ten bytes", {.active_folder_index = -1}, "78ffffffffffffffffff01"},
      {"tags above 15 take two-byte keys", {.folder_percent_done = 100.0, .log_line = "a"},
       "81010000000000005940 8a010161"},
      {"strings and timestamp", {.run_id = "run-j", .job_id = "j", .timestamp = "5s"}, "0a0572756e2d6a12016a72023573"},
  };
  for (const auto& c : cases) {
    std::string expected = c.bytes;
    std::erase(expected, ' ');
    EXPECT_EQ(hex(encode_progress_event(c.event)), expected) << c.what;
  }
}

TEST(EncodeProgressEvent, ProtocReadsEveryField) {
  DaemonProgressEvent e;
  e.run_id = "run-job-7";
  e.job_id = "job-7";
  e.node_id = "local-node";
  e.event_kind = 3;
  e.files_done = 12;
  e.files_total = 40;
  e.bytes_done = 1234567890123;
  e.bytes_total = 0;
  e.percent_done = 37.5;
  e.current_file = "/Users/a/caf\xC3\xA9.txt";
  e.upload_speed_bps = 8000000;
  e.download_speed_bps = 0;
  e.eta_seconds = 42;
  e.timestamp = "1734120000s";
  e.active_folder_index = 1;
  e.folder_percent_done = 50.0;
  e.log_line = "";
  EXPECT_EQ(protoc_decode(encode_progress_event(e)),
            "run_id: \"run-job-7\"\n"
            "job_id: \"job-7\"\n"
            "node_id: \"local-node\"\n"
            "event_kind: 3\n"
            "files_done: 12\n"
            "files_total: 40\n"
            "bytes_done: 1234567890123\n"
            "bytes_total: 0\n"
            "percent_done: 37.5\n"
            "current_file: \"/Users/a/caf\\303\\251.txt\"\n"
            "upload_speed_bps: 8000000\n"
            "download_speed_bps: 0\n"
            "eta_seconds: 42\n"
            "timestamp: \"1734120000s\"\n"
            "active_folder_index: 1\n"
            "folder_percent_done: 50\n"
            "log_line: \"\"\n");
  // What the desktop app reads back is the event itself, presence included.
  auto back = restic_parser::decode_progress_event(encode_progress_event(e));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, e);
  DaemonProgressEvent sparse;
  sparse.event_kind = 1;
  sparse.active_folder_index = -1;
  auto sparse_back = restic_parser::decode_progress_event(encode_progress_event(sparse));
  ASSERT_TRUE(sparse_back.ok());
  EXPECT_EQ(*sparse_back, sparse);
  EXPECT_FALSE(restic_parser::decode_progress_event(std::string("\x0a\x05" "ab")).ok());
}
