// Reading the elevated helper's diagnostics reports, from recorded smartctl
// output wrapped as the helper publishes it.
#include "smart_forwarder.hpp"

#include <gtest/gtest.h>

#include "fleetwatch_fixtures.hpp"

using fleetwatch_test::recorded_smartctl;
using json = nlohmann::json;

namespace {

std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string kNvme = recorded_smartctl("smartctl_7.3_nvme_a.txt");
const std::string kAta = recorded_smartctl("smartctl_7.3_ata_a.txt");

std::string report(const std::vector<std::pair<std::string, std::string>>& disks) {
  json arr = json::array();
  for (const auto& [device, raw] : disks) arr.push_back({{"device", device}, {"raw_smart", raw}});
  return arr.dump();
}

}  // namespace

TEST(SmartReport, NvmeReportGivesTheFullRecord) {
  const auto disks = fleetwatch::read_smartctl_report(report({{"/dev/nvme0", kNvme}}), "node-7");
  ASSERT_EQ(disks.size(), 1u);
  const auto& r = disks[0].record;
  EXPECT_EQ(disks[0].drive_id, "S4EWNX0R123456A");
  EXPECT_EQ(r.node_id, "node-7");
  EXPECT_EQ(r.serial_number, "S4EWNX0R123456A");
  EXPECT_EQ(r.bytes_read, 18'234'567ull * 512'000);
  EXPECT_EQ(r.bytes_written, 25'678'901ull * 512'000);
  EXPECT_EQ(r.bytes_read_reported, r.bytes_read);
  EXPECT_EQ(r.bytes_written_reported, r.bytes_written);
  EXPECT_EQ(r.wear_life_pct, 97);
  EXPECT_EQ(r.temperature_c, 38);
  EXPECT_EQ(r.unsafe_shutdowns, 89);
  EXPECT_FALSE(r.is_removable);

  const json body = fleetwatch::node_disks_update(disks[0], std::chrono::system_clock::time_point(
                                                                std::chrono::milliseconds(1'710'238'542'250)));
  EXPECT_EQ(body.dump(), R"({"health":"Optimal","last_smart_scan":"2024-03-12T10:15:42.250+00:00",)"
                         R"("serial_number":"S4EWNX0R123456A","temperature_c":38,"wear_life_pct":97})");
}

TEST(SmartReport, HealthWarnsBelowElevenPercentLifeLeft) {
  struct Case {
    std::string used;
    const char* health;
  } cases[] = {{"90%", "Warning"}, {"89%", "Optimal"}, {"100%", "Warning"}, {"120%", "Warning"}};
  for (const auto& c : cases) {
    const auto disks = fleetwatch::read_smartctl_report(
        report({{"/dev/nvme0", replace(kNvme, "Percentage Used:                    3%",
                                       "Percentage Used:                    " + c.used)}}),
        "n");
    ASSERT_EQ(disks.size(), 1u) << c.used;
    EXPECT_EQ(fleetwatch::node_disks_update(disks[0], {})["health"], c.health) << c.used;
  }
  // No remaining life in the report at all (bytes alone qualify the disk).
  const auto no_wear = fleetwatch::read_smartctl_report(
      report({{"/dev/nvme0", replace(kNvme, "Percentage Used:                    3%\n", "")}}), "n");
  ASSERT_EQ(no_wear.size(), 1u);
  const json body = fleetwatch::node_disks_update(no_wear[0], {});
  EXPECT_EQ(body["health"], "Optimal");
  EXPECT_TRUE(body["wear_life_pct"].is_null());
}

TEST(SmartReport, DriveIdentifierIsSerialElseModelElseDevice) {
  const std::string no_serial = replace(kNvme, "Serial Number:                      S4EWNX0R123456A\n", "");
  const std::string no_model = replace(no_serial, "Model Number:                       Samsung SSD 970 EVO Plus 1TB\n", "");
  const auto disks = fleetwatch::read_smartctl_report(
      report({{"/dev/disk0", kNvme}, {"/dev/disk1", no_serial}, {"/dev/disk2", no_model}}), "n");
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].drive_id, "S4EWNX0R123456A");
  EXPECT_EQ(disks[1].drive_id, "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(disks[2].drive_id, "/dev/disk2");
  EXPECT_EQ(disks[2].record.serial_number, "/dev/disk2");
}

TEST(SmartReport, DisksWithoutByteCountsOrLifeAndUnusableElementsAreSkipped) {
  json mixed = json::array();
  mixed.push_back({{"device", "/dev/sda"}, {"raw_smart", kAta}});  // temperature only
  mixed.push_back("not an object");
  mixed.push_back({{"device", "/dev/sdb"}, {"raw_smart", 42}});
  mixed.push_back({{"device", 7}, {"raw_smart", "Data Units Read: 2 [1 MB]\n"}});
  const auto disks = fleetwatch::read_smartctl_report(mixed.dump(), "n");
  ASSERT_EQ(disks.size(), 1u) << "only the element with a usable report and a byte count";
  EXPECT_EQ(disks[0].drive_id, "") << "no serial, model or device text";
  EXPECT_EQ(disks[0].record.bytes_read, 1'024'000u);
  EXPECT_FALSE(disks[0].record.bytes_written_reported.has_value());

  for (const std::string payload : {"", "{}", "[", "{\"device\":\"x\"}", "[]"}) {
    EXPECT_TRUE(fleetwatch::read_smartctl_report(payload, "n").empty()) << payload;
  }
}
