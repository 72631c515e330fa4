#include "fenlatch_core/governor.hpp"

#include <nlohmann/json.hpp>

#include "fenlatch_test/support.hpp"

namespace gov = fenlatch_core::governor;
namespace fs = std::filesystem;
using fenlatch_test::read_file;
using fenlatch_test::TempDir;
using gov::OperationalMode;
using gov::TelemetryGovernor;
using Clock = TelemetryGovernor::Clock;
using namespace std::chrono_literals;

namespace {

const char* name_of(OperationalMode m) {
  switch (m) {
    case OperationalMode::EmergencyForensics: return "EmergencyForensics";
    case OperationalMode::WhileWatching: return "WhileWatching";
    case OperationalMode::AcBackground: return "AcBackground";
    case OperationalMode::BatteryEco: return "BatteryEco";
  }
  return "?";
}

struct Sample {
  bool plugged = true;
  std::optional<std::uint32_t> battery;
  std::optional<double> temp;
  double ram = 10.0;
  double cpu = 10.0;
};

gov::ModeEvaluation evaluate(TelemetryGovernor& g, const Sample& s) {
  return g.evaluate_mode(s.plugged, s.battery, s.temp, s.ram, s.cpu);
}

}  // namespace

TEST(TelemetryGovernor, EvaluateModeTable) {
  using M = OperationalMode;
  struct Case {
    const char* name;
    bool start_in_emergency;  // else the initial AcBackground
    Sample sample;
    std::optional<Clock::duration> ping_age;  // since the last presence ping
    M expected;
    bool changed;
  } cases[] = {
      {"cpu at the entry threshold", false, {.cpu = 95.0}, {}, M::EmergencyForensics, true},
      {"cpu just below entry", false, {.cpu = 94.9}, {}, M::AcBackground, false},
      {"ram at the entry threshold", false, {.ram = 95.0}, {}, M::EmergencyForensics, true},
      {"ram just below entry", false, {.ram = 94.9}, {}, M::AcBackground, false},
      {"temperature at the entry threshold", false, {.temp = 90.0}, {}, M::EmergencyForensics, true},
      {"88 C does not start an emergency", false, {.temp = 88.0}, {}, M::AcBackground, false},
      {"cpu 92 keeps the emergency", true, {.cpu = 92.0}, {}, M::EmergencyForensics, false},
      {"cpu at the stay threshold keeps it", true, {.cpu = 90.0}, {}, M::EmergencyForensics, false},
      {"cpu 89.9 leaves it", true, {.cpu = 89.9}, {}, M::AcBackground, true},
      {"ram at the stay threshold keeps it", true, {.ram = 90.0}, {}, M::EmergencyForensics, false},
      {"ram 89.9 leaves it", true, {.ram = 89.9}, {}, M::AcBackground, true},
      {"88 C keeps an emergency begun at 91 C", true, {.temp = 88.0}, {}, M::EmergencyForensics, false},
      {"85 C keeps it", true, {.temp = 85.0}, {}, M::EmergencyForensics, false},
      {"84.9 C leaves it for battery", true, {.plugged = false, .battery = 50, .temp = 84.9}, {}, M::BatteryEco, true},
      {"no temperature reading leaves it", true, {}, {}, M::AcBackground, true},
      {"battery at 3 %", false, {.plugged = false, .battery = 3}, {}, M::EmergencyForensics, true},
      {"battery at 0 %", false, {.plugged = false, .battery = 0}, {}, M::EmergencyForensics, true},
      {"battery at 4 %", false, {.plugged = false, .battery = 4}, {}, M::BatteryEco, true},
      {"plugged in at 3 %", false, {.plugged = true, .battery = 3}, {}, M::AcBackground, false},
      {"on battery without a level", false, {.plugged = false}, {}, M::BatteryEco, true},
      {"ping 9.9 s ago on mains", false, {}, 9900ms, M::WhileWatching, true},
      {"ping 9.9 s ago on battery", false, {.plugged = false, .battery = 50}, 9900ms, M::WhileWatching, true},
      {"ping exactly one window ago on mains", false, {}, 10s, M::AcBackground, false},
      {"ping exactly one window ago on battery", false, {.plugged = false, .battery = 50}, 10s, M::BatteryEco, true},
      {"ping the clock places in the future", false, {}, -5s, M::WhileWatching, true},
      {"overload beats presence", false, {.cpu = 99.0}, 1s, M::EmergencyForensics, true},
      {"critical battery beats presence", false, {.plugged = false, .battery = 2}, 1s, M::EmergencyForensics, true},
      {"leaving an emergency while watched", true, {}, 1s, M::WhileWatching, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TelemetryGovernor g(dir / "outbox" / "emergency_flight_recorder.jsonl");
    Clock::time_point now = Clock::now();
    g.set_clock_for_test([&] { return now; });
    if (c.start_in_emergency) {
      ASSERT_EQ(evaluate(g, {.temp = 91.0}).mode, M::EmergencyForensics) << c.name;
    }
    const auto before = g.mode_since();
    now += 1ms;
    if (c.ping_age) {
      g.record_presence_ping();
      now += *c.ping_age;
    }
    const auto [mode, changed] = evaluate(g, c.sample);
    EXPECT_EQ(mode, c.expected) << c.name << ": got " << name_of(mode);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(g.current_mode(), c.expected) << c.name;
    EXPECT_EQ(g.mode_since(), changed ? now : before) << c.name;
  }
}

TEST(TelemetryGovernor, SameReadingsTwiceChangeOnlyOnce) {
  TempDir dir;
  TelemetryGovernor g(dir / "record.jsonl");
  const Sample on_battery{.plugged = false, .battery = 60};
  EXPECT_EQ(evaluate(g, on_battery).changed, true);
  const auto second = evaluate(g, on_battery);
  EXPECT_EQ(second.mode, OperationalMode::BatteryEco);
  EXPECT_FALSE(second.changed);
}

TEST(TelemetryGovernor, WiderPresenceWindowFromSettings) {
  TempDir dir;
  TelemetryGovernor g(dir / "record.jsonl");
  Clock::time_point now = Clock::now();
  g.set_clock_for_test([&] { return now; });
  g.while_watching_interval = 5s;
  g.presence_window = 15s;
  g.record_presence_ping();
  now += 14s;
  EXPECT_EQ(evaluate(g, {}).mode, OperationalMode::WhileWatching);
  now += 1s;
  EXPECT_EQ(evaluate(g, {}).mode, OperationalMode::AcBackground);
}

TEST(TelemetryGovernor, SamplingIntervals) {
  TempDir dir;
  TelemetryGovernor g(dir / "record.jsonl");
  struct Case {
    OperationalMode mode;
    std::chrono::milliseconds by_default, with_settings;
  } cases[] = {
      {OperationalMode::EmergencyForensics, 500ms, 500ms},
      {OperationalMode::WhileWatching, 1000ms, 2000ms},
      {OperationalMode::AcBackground, 1000ms, 3000ms},
      {OperationalMode::BatteryEco, 15000ms, 60000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(g.sampling_interval(c.mode), c.by_default) << name_of(c.mode);
  g.while_watching_interval = 2s;
  g.ac_background_interval = 3s;
  g.battery_eco_interval = 60s;
  for (const auto& c : cases) EXPECT_EQ(g.sampling_interval(c.mode), c.with_settings) << name_of(c.mode);
}

TEST(FlightRecord, WriteFailureIsReported) {
  TelemetryGovernor g(fs::path("/dev/full"));
  const auto st = g.flush_emergency_flight_record({{"mode", "EMERGENCY_FORENSICS"}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Failed to write emergency flight record: No space left on device (os error 28)");
}

TEST(FlightRecord, InvalidUtf8InARecordIsReplacedNotLost) {
  TempDir dir;
  TelemetryGovernor g(dir / "record.jsonl");
  ASSERT_TRUE(g.flush_emergency_flight_record({{"host", std::string("mac\xff")}}).ok());
  EXPECT_EQ(read_file(dir / "record.jsonl"), "{\"host\":\"mac\xef\xbf\xbd\"}\n");
}

TEST(FlightRecord, RotatesToOneOlderFileAtTheCap) {
  TempDir dir;
  const fs::path file = dir / "outbox" / "emergency_flight_recorder.jsonl";
  const fs::path older = dir / "outbox" / "emergency_flight_recorder.jsonl.1";
  TelemetryGovernor g(file);
  const nlohmann::json record = {{"mode", "EMERGENCY_FORENSICS"}, {"cpu_usage_pct", 97.5}};
  const std::string line = record.dump() + "\n";

  // Just below the cap: the record joins the file.
  ASSERT_TRUE(g.flush_emergency_flight_record(record).ok());
  fs::resize_file(file, gov::FLIGHT_RECORD_ROTATE_BYTES - 1);
  ASSERT_TRUE(g.flush_emergency_flight_record(record).ok());
  EXPECT_EQ(fs::file_size(file), gov::FLIGHT_RECORD_ROTATE_BYTES - 1 + line.size());
  EXPECT_FALSE(fs::exists(older));

  // At the cap it moves aside and a new file begins with this record.
  ASSERT_TRUE(g.flush_emergency_flight_record(record).ok());
  ASSERT_EQ(fs::file_size(file), line.size());
  EXPECT_EQ(read_file(file), line);
  EXPECT_EQ(fs::file_size(older), gov::FLIGHT_RECORD_ROTATE_BYTES - 1 + line.size());

  // The next rotation replaces the older file: never more than two.
  fs::resize_file(file, gov::FLIGHT_RECORD_ROTATE_BYTES);
  ASSERT_TRUE(g.flush_emergency_flight_record(record).ok());
  EXPECT_EQ(fs::file_size(older), gov::FLIGHT_RECORD_ROTATE_BYTES);
  ASSERT_EQ(fs::file_size(file), line.size());
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "outbox")) ++files;
  EXPECT_EQ(files, 2u);
}
