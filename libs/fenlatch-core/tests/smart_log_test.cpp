#include "fenlatch_core/smart_log.hpp"

#include "fenlatch_test/support.hpp"

using fenlatch_core::telemetry::parse_smart_log_metrics;
using fenlatch_core::telemetry::SmartLogMetrics;

namespace {

std::string fixture(const char* name) {
  const std::string text = fenlatch_test::read_file(std::string(FENLATCH_TEST_DATA_DIR) + "/smartctl/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

template <class T>
std::string show(const std::optional<T>& v) {
  if (!v) return "none";
  if constexpr (std::is_same_v<T, std::string>) {
    return "\"" + *v + "\"";
  } else {
    return std::to_string(*v);
  }
}

std::string describe(const SmartLogMetrics& m) {
  return "read=" + show(m.bytes_read) + " written=" + show(m.bytes_written) + " hours=" + show(m.power_on_hours) +
         " cycles=" + show(m.power_cycles) + " serial=" + show(m.serial_number) + " model=" + show(m.model) +
         " temp=" + show(m.temperature_c) + " wear=" + show(m.wear_life_pct) +
         " unsafe=" + show(m.unsafe_shutdowns);
}

}  // namespace

TEST(SmartLog, NvmeReport) {
  const SmartLogMetrics m = parse_smart_log_metrics(fixture("smartctl_7.3_nvme_a.txt"));
  const SmartLogMetrics expected{
      .bytes_read = 18'234'567ull * 512'000,
      .bytes_written = 25'678'901ull * 512'000,
      .power_on_hours = 8'765,
      .power_cycles = 1'456,
      .serial_number = "S4EWNX0R123456A",
      .model = "Samsung SSD 970 EVO Plus 1TB",
      .temperature_c = 38,  // the composite reading, not the later sensor lines
      .wear_life_pct = 97,
      .unsafe_shutdowns = 89,
  };
  EXPECT_EQ(m, expected) << describe(m);
}

TEST(SmartLog, AtaReport) {
  const SmartLogMetrics m = parse_smart_log_metrics(fixture("smartctl_7.3_ata_a.txt"));
  // The attribute table names its counters with underscores, which the
  // parser leaves alone; the airflow temperature row ends in its raw value.
  const SmartLogMetrics expected{
      .serial_number = "S3Z2NB0K123456X",
      .model = "Samsung SSD 860 EVO 500GB",
      .temperature_c = 36,
  };
  EXPECT_EQ(m, expected) << describe(m);
}

TEST(SmartLog, LineTable) {
  struct Case {
    const char* name;
    std::string report;
    SmartLogMetrics expected;
  } cases[] = {
      {"data units read with a bracketed size", "Data Units Read:                    1,234 [631 MB]",
       {.bytes_read = 631'808'000}},
      {"data units written", "Data Units Written:   2 [1.02 MB]\n", {.bytes_written = 1'024'000}},
      {"data units without a size", "Data Units Read: 5", {.bytes_read = 2'560'000}},
      {"largest data-unit count that fits", "Data Units Read: 36,028,797,018,963 [18.4 EB]",
       {.bytes_read = 36'028'797'018'963ull * 512'000}},
      {"data-unit count whose bytes overflow", "Data Units Read: 36,028,797,018,964 [18.4 EB]", {}},
      {"total LBAs written", "Total LBAs Written: 1000", {.bytes_written = 512'000}},
      {"total LBAs read with separators", "Total LBAs Read: 2,000", {.bytes_read = 1'024'000}},
      {"LBA count whose bytes overflow", "Total LBAs Read: 36028797018963968", {}},
      {"attribute row with underscores is not the LBA line",
       "241 Total_LBAs_Written      0x0032   099   099   000    Old_age   Always       -       48327120841", {}},
      {"temperature attribute ending in min/max",
       "194 Temperature_Celsius     0x0022   036   052   000    Old_age   Always       -       36 (Min/Max 20/52)", {}},
      {"temperature attribute ending in the raw value",
       "194 Temperature_Celsius     0x0022   115   100   000    Old_age   Always       -       35",
       {.temperature_c = 35}},
      {"NVMe temperature", "Temperature:                        41 Celsius", {.temperature_c = 41}},
      {"indented temperature key is not matched", "   Temperature: 40 Celsius", {}},
      {"last value wins", "Temperature: 40 Celsius\nTemperature: 41 Celsius", {.temperature_c = 41}},
      {"an unreadable later value keeps the earlier one", "Temperature: 40 Celsius\nTemperature: hot",
       {.temperature_c = 40}},
      {"unknown serial leaves the earlier one", "Serial Number: ABC123\nSerial Number: UnKnOwN",
       {.serial_number = "ABC123"}},
      {"a later real serial replaces none", "Serial Number: none\nSerial Number: ZX81", {.serial_number = "ZX81"}},
      {"Kelvin sign lower-cases to k", "Serial Number: UN\u212ANOWN", {}},
      {"value stops at the next colon", "Serial Number:  AB:CD", {.serial_number = "AB"}},
      {"empty model is a model", "Model Number:   ", {.model = ""}},
      {"ATA device model", "Device Model:     WDC WD40EFRX-68N32N0", {.model = "WDC WD40EFRX-68N32N0"}},
      {"percentage used 3", "Percentage Used:                    3%", {.wear_life_pct = 97}},
      {"percentage used 120", "Percentage Used: 120%", {.wear_life_pct = 0}},
      {"percentage used of the lowest 32-bit value", "Percentage Used: -2147483648%", {}},
      {"negative percentage used is no reading", "Percentage Used: -28%", {}},
      {"unsafe shutdowns with separators", "Unsafe Shutdowns: 1,089", {.unsafe_shutdowns = 1089}},
      {"negative unsafe shutdowns are signed", "Unsafe Shutdowns: -5", {.unsafe_shutdowns = -5}},
      {"power on hours with plus", "Power On Hours: +12", {.power_on_hours = 12}},
      {"a lone plus is no value", "Power On Hours: +", {}},
      {"negative unsigned is no value", "Power Cycles: -5", {}},
      {"power cycles", "Power Cycles: 1,456", {.power_cycles = 1456}},
      {"CRLF line ends", "Serial Number: XYZ\r\nPower Cycles: 7\r\n", {.power_cycles = 7, .serial_number = "XYZ"}},
      {"empty report", "", {}},
  };
  for (const auto& c : cases) {
    const SmartLogMetrics m = parse_smart_log_metrics(c.report);
    EXPECT_EQ(m, c.expected) << c.name << ": got " << describe(m);
  }
}
