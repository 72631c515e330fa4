// The telemetry frame and the disk-history record against golden bytes,
// each also read back by protoc's raw decoder.
#include "frame.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "fenlatch_test/support.hpp"

using fleetwatch::DiskHistoryRecord;
using fleetwatch::NodeTelemetrySnapshot;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// protoc --decode_raw on the bytes; its text, or "" when it refused them.
std::string decode_raw(const std::string& bytes) {
  fenlatch_test::TempDir dir;
  fenlatch_test::write_file(dir / "msg.bin", bytes);
  const std::string cmd = "protoc --decode_raw < '" + (dir / "msg.bin").string() + "' 2>&1; echo \"exit=$?\"";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

NodeTelemetrySnapshot base() {
  NodeTelemetrySnapshot s;
  s.node_id = "n1";  // agent_version stays "0.1.0"
  return s;
}

struct FrameCase {
  const char* name;
  std::function<void(NodeTelemetrySnapshot&)> change;
  const char* golden;
  std::vector<std::string> shown;
  std::vector<std::string> not_shown;
};

}  // namespace

TEST(TelemetryFrame, GoldenBytes) {
  const FrameCase cases[] = {
      {"no temperature, cpu 0, power unknown, no drives, no engines", [](auto&) {},
       "0a026e31" "1001" "aa0105302e312e30",
       {"1: \"n1\"", "2: 1", "21: \"0.1.0\""},
       {"3:", "11 {", "12:", "14 {", "15:", "26:", "30:", "31:", "32:"}},
      {"temperature 0.0 present", [](auto& s) { s.temperature_c = 0.0; },
       "0a026e31" "1001" "6500000000" "aa0105302e312e30",
       {"12: 0x00000000"}, {}},
      {"cpu 12.5 and temperature 41.5", [](auto& s) { s.cpu_usage_pct = 12.5; s.temperature_c = 41.5; },
       "0a026e31" "1001" "1d00004841" "6500002642" "aa0105302e312e30",
       {"3: 0x41480000", "12: 0x42260000"}, {}},
      {"plugged in false", [](auto& s) { s.is_plugged_in = false; },
       "0a026e31" "1001" "aa0105302e312e30" "f00100",
       {"30: 0"}, {}},
      {"plugged in true, battery 0, source text, own uptime 0", [](auto& s) {
         s.is_plugged_in = true; s.battery_level_pct = 0; s.power_source_state = "AC"; s.daemon_uptime_seconds = 0; },
       "0a026e31" "1001" "aa0105302e312e30" "e80100" "f00101" "f80100" "820202" "4143",
       {"29: 0", "30: 1", "31: 0", "32: \"AC\""}, {}},
      {"two drives in order, removable flag only when set", [](auto& s) {
         s.drives.push_back({"/", "apfs", 100, 40, 60, false});
         s.drives.push_back({"/Volumes/U", "ntfs", 300, 0, 300, true}); },
       "0a026e31" "1001"
       "5a0d" "0a012f" "1064" "1828" "220461706673"
       "5a17" "0a0a2f566f6c756d65732f55" "10ac02" "22046e746673" "2801"
       "aa0105302e312e30",
       {"11 {", "2: 100", "3: 40", "4: \"apfs\"", "2: 300", "5: 1"}, {}},
      {"engine uptimes as map entries, zero value left out of its entry", [](auto& s) {
         s.micro_engine_runtimes = fleetwatch::EngineUptimes{{"telemetry", 5}, {"x", 0}}; },
       "0a026e31" "1001" "720d0a0974656c656d657472791005" "72030a0178" "aa0105302e312e30",
       {"14 {", "2: 5"}, {}},
      {"counters, two-byte tags, identity texts", [](auto& s) {
         s.ram_used_bytes = 1; s.ram_total_bytes = 2; s.disk_read_bytes_sec = 3; s.disk_write_bytes_sec = 4;
         s.net_recv_bytes_sec = 5; s.net_sent_bytes_sec = 6; s.last_seen_timestamp_secs = 7; s.tenant_id = "t";
         s.hostname = "h"; s.display_name = "d"; s.platform = "p"; s.os_version = "v"; s.cpu_cores = 8;
         s.disk_used_bytes = 9; s.disk_total_bytes = 10; s.hdd_count = 11; s.uptime_seconds = 300; },
       "0a026e31" "1001" "2001" "2802" "3003" "3804" "4005" "4806" "5007"
       "8201" "0174" "8a01" "0168" "9201" "0164" "9a01" "0170" "a201" "0176" "aa0105302e312e30"
       "b00108" "b80109" "c0010a" "c8010b" "e001ac02",
       {"16: \"t\"", "22: 8", "25: 11", "28: 300"}, {"15:", "26:", "13:", "27:"}},
  };
  for (const auto& c : cases) {
    NodeTelemetrySnapshot s = base();
    c.change(s);
    const std::string frame = fleetwatch::encode_telemetry_frame(s);
    EXPECT_EQ(hex(frame), c.golden) << c.name;
    const std::string text = decode_raw(frame);
    EXPECT_NE(text.find("exit=0"), std::string::npos) << c.name << "\n" << text;
    for (const auto& line : c.shown) EXPECT_NE(text.find(line), std::string::npos) << c.name << ": " << line << "\n" << text;
    for (const auto& line : c.not_shown) EXPECT_EQ(text.find(line), std::string::npos) << c.name << ": " << line << "\n" << text;
  }
}

TEST(DiskHistoryRecord, OptionalFiguresAreWrittenWheneverPresent) {
  struct Case {
    const char* name;
    DiskHistoryRecord record;
    const char* golden;
  } cases[] = {
      {"bytes read only, reported", {"n", 5, 0, "S1", false, std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt},
       "0a016e" "1005" "22025331" "4805"},
      {"bytes read reported as 0", {"n", 0, 0, "S1", false, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
       "0a016e" "22025331" "4800"},
      {"wear, temperature, shutdowns including 0 and a negative",
       {"n", 0, 7, "S1", false, 0, -1, 3, std::nullopt, 7},
       "0a016e" "1807" "22025331" "3000" "38ffffffffffffffffff01" "4003" "5007"},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.record.encode();
    EXPECT_EQ(hex(bytes), c.golden) << c.name;
    EXPECT_NE(decode_raw(bytes).find("exit=0"), std::string::npos) << c.name;
  }
}
