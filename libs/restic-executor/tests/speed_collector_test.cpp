#include "restic_executor/speed_collector.hpp"

#include <gtest/gtest.h>

#include "restic_executor/traffic_counters.hpp"

using restic_executor::restic_backup_network_speed_collector::ResticBackupNetworkSpeedCollector;
namespace proxy = restic_executor::restic_backup_tunnel_proxy;
using Clock = ResticBackupNetworkSpeedCollector::Clock;

namespace {
Clock::time_point fake_now;
Clock::time_point read_fake() { return fake_now; }
void advance(std::chrono::nanoseconds d) { fake_now += d; }
using Speeds = std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
}  // namespace

TEST(SpeedCollector, ReadingsTable) {
  using std::chrono::milliseconds;
  proxy::reset_restic_backup_proxy_atomic_counters();
  fake_now = Clock::time_point(std::chrono::hours(1));
  ResticBackupNetworkSpeedCollector c(&read_fake);
  struct Step {
    const char* what;
    std::chrono::nanoseconds wait;
    std::uint64_t add_up, add_down;
    bool reset_first;
    Speeds expected;
  } steps[] = {
      {"first reading is absent even after traffic", milliseconds(500), 4000, 100, false, {}},
      {"125,000 bytes up in exactly 1 s", milliseconds(1000), 125000, 0, false, {1000000, 0}},
      {"0.05 s later: absent", milliseconds(50), 9000, 9000, false, {}},
      {"bytes of the short gap never show", milliseconds(1000), 0, 0, false, {0, 0}},
      {"exactly 0.1 s is still too short", milliseconds(100), 10, 10, false, {}},
      {"formula truncates: 1000 bytes in 0.3 s", milliseconds(300), 1000, 1, false, {26666, 26}},
      {"a reset counter gives 0, not a wrapped number", milliseconds(1000), 5, 0, true, {0, 0}},
      {"then growth from the reset value", milliseconds(2000), 250, 500, false, {1000, 2000}},
  };
  for (const auto& s : steps) {
    if (s.reset_first) proxy::reset_restic_backup_proxy_atomic_counters();
    proxy::PROXY_UPLOAD_BYTES += s.add_up;
    proxy::PROXY_DOWNLOAD_BYTES += s.add_down;
    advance(s.wait);
    EXPECT_EQ(c.calculate_restic_backup_transfer_speeds_bps(), s.expected) << s.what;
  }
}

TEST(SpeedCollector, WithoutTrafficEveryLaterReadingIsZero) {
  proxy::reset_restic_backup_proxy_atomic_counters();
  fake_now = Clock::time_point(std::chrono::hours(2));
  ResticBackupNetworkSpeedCollector c(&read_fake);
  EXPECT_EQ(c.calculate_restic_backup_transfer_speeds_bps(), Speeds{});
  for (int i = 0; i < 3; ++i) {
    advance(std::chrono::milliseconds(200));
    EXPECT_EQ(c.calculate_restic_backup_transfer_speeds_bps(), (Speeds{0, 0}));
  }
}

TEST(SpeedCollector, AClockThatGoesBackCountsAsNoTimePassed) {
  proxy::reset_restic_backup_proxy_atomic_counters();
  fake_now = Clock::time_point(std::chrono::hours(3));
  ResticBackupNetworkSpeedCollector c(&read_fake);
  (void)c.calculate_restic_backup_transfer_speeds_bps();
  advance(-std::chrono::seconds(5));
  proxy::PROXY_UPLOAD_BYTES += 100;
  EXPECT_EQ(c.calculate_restic_backup_transfer_speeds_bps(), Speeds{});
}
