// Sampling on recorded host readings and an injected clock.
#include "sampler.hpp"

#include <gtest/gtest.h>

#include "fenlatch_test/recorded_host.hpp"

namespace host = fenlatch_core::host;
using fenlatch_test::RecordedHost;
using fleetwatch::HostSampler;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const fenlatch_core::power::PowerStatus kOnBattery{"Battery Power", 64, false};
const std::chrono::system_clock::time_point kWall{std::chrono::seconds(1'700'000'500)};

struct SamplerFixture : ::testing::Test {
  RecordedHost rec;
  std::shared_ptr<host::HostReader> reader;
  std::optional<HostSampler> sampler;
  Clock::time_point t0 = Clock::time_point(1000h);
  Clock::time_point now = t0;

  void start() {
    reader = std::make_shared<host::HostReader>(rec.paths(), rec.space_reader());
    reader->refresh_cpu();
    sampler.emplace(*reader, fleetwatch::StaticFacts{"mac-1", "Debian GNU/Linux", "12"}, t0, t0);
  }

  fleetwatch::Sample pass(Clock::duration after, fleetwatch::EngineUptimes uptimes = {}) {
    now += after;
    sampler->refresh_head();
    return sampler->sample({"node-1", "tenant-1", "Desk"}, now, kWall, std::move(uptimes), kOnBattery);
  }
};

}  // namespace

TEST_F(SamplerFixture, SteadyTrafficRisesThroughTheSmoothingFilter) {
  start();
  const std::uint64_t expected[] = {0, 400'000, 640'000, 784'000};
  std::uint64_t received = 5'000'000;
  for (std::size_t i = 0; i < 4; ++i) {
    rec.set_network({{"eth0", {received, received / 2}}});
    rec.set_process_io(7, received * 2, received);
    const auto s = pass(1s).snapshot;
    EXPECT_EQ(s.net_recv_bytes_sec, expected[i]) << "pass " << i;
    EXPECT_EQ(s.net_sent_bytes_sec, expected[i] / 2) << "pass " << i;
    EXPECT_EQ(s.disk_read_bytes_sec, expected[i] * 2) << "pass " << i;
    EXPECT_EQ(s.disk_write_bytes_sec, expected[i]) << "pass " << i;
    received += 1'000'000;
  }
}

TEST_F(SamplerFixture, GapsOutsideTenthOfASecondToTenSecondsResetTheFilters) {
  start();
  std::uint64_t received = 0;
  auto feed = [&](Clock::duration after) {
    received += 1'000'000;
    rec.set_network({{"eth0", {received, 0}}});
    return pass(after).snapshot.net_recv_bytes_sec;
  };
  feed(1s);
  EXPECT_EQ(feed(1s), 1'000'000u * 4 / 10);
  EXPECT_EQ(feed(12s), 0u) << "a 12 s gap starts afresh";
  EXPECT_EQ(feed(1s), 400'000u) << "one reading after the reset";
  EXPECT_EQ(feed(50ms), 0u) << "a gap too short to measure resets as well";
  // The counter going down (a process ended) feeds a rate of 0.
  feed(1s);
  rec.set_network({{"eth0", {1, 0}}});
  EXPECT_EQ(pass(1s).snapshot.net_recv_bytes_sec, 240'000u);
}

TEST_F(SamplerFixture, ProcessorLoadIsHalvedWithThePreviousUnlessTheFiltersReset) {
  rec.set_cpu(0, 0, 2);
  start();
  struct Step {
    Clock::duration after;
    std::uint64_t busy, idle;
    double expected;
  } steps[] = {
      {1s, 80, 120, 40.0},     // first reading: nothing to smooth with
      {1s, 240, 160, 60.0},    // 80 % new, 40 % before
      {12s, 240, 360, 0.0},    // reset: unsmoothed
      {1s, 340, 460, 50.0},    // previous smoothed load is 0: unsmoothed
      {1s, 540, 460, 75.0},
  };
  for (const auto& s : steps) {
    rec.set_cpu(s.busy, s.idle, 2);
    EXPECT_DOUBLE_EQ(pass(s.after).snapshot.cpu_usage_pct, s.expected) << "busy " << s.busy;
  }
}

TEST_F(SamplerFixture, TemperatureIsTheMeanOfProcessorSensors) {
  struct Case {
    std::vector<std::pair<std::string, double>> sensors;
    std::optional<double> expected;
  } cases[] = {
      {{{"k10temp Tdie", 45.0}, {"CPU proximity", 55.0}, {"Battery cell", 30.0}}, 50.0},
      {{{"NAND cpu", 60.0}, {"SOC die", 40.0}}, 40.0},
      {{{"cpu hot", 125.0}, {"cpu cold", 0.0}}, std::nullopt},
      {{{"Tcal core", 50.0}, {"tdev cpu", 50.0}, {"gas gauge core", 50.0}}, std::nullopt},
      {{{"acpitz", 50.0}}, std::nullopt},
      {{{"coretemp Core 0", 124.9}, {"coretemp Package id 0", 0.1}}, 62.5},
  };
  for (const auto& c : cases) {
    std::vector<host::Sensor> sensors;
    for (const auto& [label, t] : c.sensors) sensors.push_back({label, t});
    const auto got = fleetwatch::processor_temperature(sensors);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.sensors.front().first;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.sensors.front().first;
    }
  }
  // An unreadable sensor is left out.
  EXPECT_FALSE(fleetwatch::processor_temperature({{"cpu", std::nullopt}}).has_value());
}

TEST_F(SamplerFixture, RecordCarriesDisksPowerUptimesAndFacts) {
  rec.set_mounts({{"/dev/sda1", "/", "ext4"}, {"/dev/sdb1", "/media/usb", "exfat"}});
  rec.add_block_device("sda", false, {"sda1"});
  rec.add_block_device("sdb", true, {"sdb1"});
  rec.set_space("/", 1000, 400);
  rec.set_space("/media/usb", 100, 120);
  rec.set_memory_kib(1000, 250);
  rec.set_cpu(0, 0, 6, 1'700'000'000);
  rec.add_sensor(0, "k10temp", 1, std::string("Tdie"), 47.0);
  start();
  const auto sample = pass(75s, {{"database_writer", 42}, {"elevated_helper", 9}});
  const auto& s = sample.snapshot;
  EXPECT_EQ(s.node_id, "node-1");
  EXPECT_EQ(s.tenant_id, "tenant-1");
  EXPECT_EQ(s.display_name, "Desk");
  EXPECT_EQ(s.hostname, "mac-1");
  EXPECT_EQ(s.platform, "Debian GNU/Linux");
  EXPECT_EQ(s.os_version, "12");
  EXPECT_EQ(s.cpu_cores, 6u);
  EXPECT_EQ(s.ram_total_bytes, 1000u * 1024);
  EXPECT_EQ(s.ram_used_bytes, 750u * 1024);
  EXPECT_DOUBLE_EQ(sample.ram_usage_pct, 75.0);
  ASSERT_EQ(s.drives.size(), 2u);
  EXPECT_EQ(s.drives[0].used_bytes, 600u);
  EXPECT_EQ(s.drives[1].used_bytes, 0u) << "more available than total";
  EXPECT_EQ(s.drives[1].free_bytes, 120u);
  EXPECT_TRUE(s.drives[1].is_removable);
  EXPECT_EQ(s.hdd_count, 2u);
  EXPECT_EQ(s.disk_total_bytes, 1100u);
  EXPECT_EQ(s.disk_used_bytes, 600u);
  EXPECT_EQ(s.temperature_c, 47.0);
  EXPECT_EQ(s.uptime_seconds, 500u);
  EXPECT_EQ(s.last_seen_timestamp_secs, 1'700'000'500u);
  EXPECT_EQ(s.daemon_uptime_seconds, 75u);
  const fleetwatch::EngineUptimes expected{
      {"database_writer", 42}, {"elevated_helper", 9}, {"telemetry", 75}, {"telemetry_service", 75}};
  EXPECT_EQ(s.micro_engine_runtimes, expected);
  EXPECT_EQ(s.is_plugged_in, false);
  EXPECT_EQ(s.battery_level_pct, 64u);
  EXPECT_EQ(s.power_source_state, "Battery Power");
  EXPECT_EQ(s.status, "running");
  EXPECT_TRUE(s.local_ip.empty());
  EXPECT_FALSE(s.performance_limit_pct.has_value());
}

TEST(SnapshotJson, FieldsInRecordOrderWithNulls) {
  fleetwatch::NodeTelemetrySnapshot s;
  s.node_id = "n";
  s.tenant_id = "t";
  s.hostname = "h";
  s.display_name = "d";
  s.platform = "p";
  s.os_version = "1";
  s.cpu_cores = 8;
  s.cpu_usage_pct = std::numeric_limits<double>::quiet_NaN();
  s.drives.push_back({"/m\xff", "apfs", 10, 4, 6, true});
  s.daemon_uptime_seconds = 3;
  s.micro_engine_runtimes = fleetwatch::EngineUptimes{{"b", 2}, {"a", 1}};
  s.power_source_state = "AC Power";
  s.last_seen_timestamp_secs = 99;
  EXPECT_EQ(fleetwatch::snapshot_json_text(s),
            R"({"node_id":"n","tenant_id":"t","hostname":"h","display_name":"d","platform":"p","os_version":"1",)"
            R"("agent_version":"0.1.0","cpu_cores":8,"cpu_usage_pct":null,"ram_used_bytes":0,"ram_total_bytes":0,)"
            R"("disk_used_bytes":0,"disk_total_bytes":0,"hdd_count":0,"drives":[{"mount_point":"/m)"
            "\xEF\xBF\xBD"  // the replacement character
            R"(",)"
            R"("file_system":"apfs","total_bytes":10,"used_bytes":4,"free_bytes":6,"is_removable":true}],)"
            R"("local_ip":"","public_ip":"","disk_read_bytes_sec":0,"disk_write_bytes_sec":0,)"
            R"("net_recv_bytes_sec":0,"net_sent_bytes_sec":0,"temperature_c":null,"performance_limit_pct":null,)"
            R"("uptime_seconds":0,"daemon_uptime_seconds":3,"micro_engine_runtimes":{"a":1,"b":2},)"
            R"("is_plugged_in":null,"battery_level_pct":null,"power_source_state":"AC Power","status":"running",)"
            R"("last_seen_timestamp_secs":99})");
  s.cpu_usage_pct = 12.5;
  s.temperature_c = 41.25;
  s.is_plugged_in = true;
  const std::string text = fleetwatch::snapshot_json_text(s);
  EXPECT_NE(text.find(R"("cpu_usage_pct":12.5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("temperature_c":41.25,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("is_plugged_in":true,)"), std::string::npos) << text;
  // The cloud's form sorts its keys.
  const std::string sorted =
      fleetwatch::snapshot_json_value(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_TRUE(sorted.starts_with(R"({"agent_version":"0.1.0","battery_level_pct":null,"cpu_cores":8,)")) << sorted;
}

TEST(Rfc3339, FewestFractionDigitsThatShowTheTime) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1'710'238'542)};
  struct Case {
    nanoseconds frac;
    const char* text;
  } cases[] = {
      {0ns, "2024-03-12T10:15:42+00:00"},
      {500ms, "2024-03-12T10:15:42.500+00:00"},
      {123456us, "2024-03-12T10:15:42.123456+00:00"},
      {1ns, "2024-03-12T10:15:42.000000001+00:00"},
      {999999999ns, "2024-03-12T10:15:42.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fleetwatch::rfc3339_utc(base + duration_cast<system_clock::duration>(c.frac)), c.text);
  }
}
