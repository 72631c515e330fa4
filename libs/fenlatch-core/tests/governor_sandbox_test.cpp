// The emergency flight record at its place beside the local databases.
#include <nlohmann/json.hpp>

#include "fenlatch_core/db.hpp"
#include "fenlatch_core/governor.hpp"
#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/support.hpp"

namespace db = fenlatch_core::db;
namespace fs = std::filesystem;
using fenlatch_core::governor::TelemetryGovernor;

TEST(FlightRecordSandbox, TwoRecordsBecomeTwoLinesInTheOutbox) {
  FENLATCH_REQUIRE_SANDBOX();
  const fs::path outbox = db::get_db_dir() / "outbox";
  ASSERT_FALSE(fs::exists(outbox));
  TelemetryGovernor g;
  EXPECT_EQ(g.flight_record_path, outbox / "emergency_flight_recorder.jsonl");
  EXPECT_FALSE(fs::exists(outbox)) << "creating the governor writes nothing";

  const nlohmann::json first = {{"timestamp", "2024-03-12T10:15:42.5+00:00"},
                                {"mode", "EMERGENCY_FORENSICS"},
                                {"cpu_usage_pct", 97.5},
                                {"ram_usage_pct", 60.25},
                                {"temperature_c", nullptr},
                                {"is_plugged_in", true},
                                {"battery_level_pct", nullptr},
                                {"telemetry", {{"hostname", "mac-mini"}}}};
  nlohmann::json second = first;
  second["cpu_usage_pct"] = 91.0;
  ASSERT_TRUE(g.flush_emergency_flight_record(first).ok());
  ASSERT_TRUE(g.flush_emergency_flight_record(second).ok());

  const std::string text = fenlatch_test::read_file(g.flight_record_path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = fenlatch_core::utils::split_lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], first.dump());
  EXPECT_EQ(nlohmann::json::parse(lines[1]), second);
}

TEST(FlightRecordSandbox, UnwritableOutboxGivesTheOpenError) {
  FENLATCH_REQUIRE_SANDBOX();
  // A file where the outbox folder belongs: neither the folder nor the
  // record can be made (file modes would not stop root).
  fenlatch_test::write_file(db::get_db_dir() / "outbox", "not a folder");
  TelemetryGovernor g;
  const auto st = g.flush_emergency_flight_record({{"mode", "EMERGENCY_FORENSICS"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Failed to open emergency flight outbox file: Not a directory (os error 20)");
  EXPECT_EQ(fenlatch_test::read_file(db::get_db_dir() / "outbox"), "not a folder");
}
