// The host reader replaying recorded kernel views, and the host name.
#include "fenlatch_core/host_info.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fenlatch_test/recorded_host.hpp"
#include "fenlatch_test/support.hpp"

namespace host = fenlatch_core::host;
using fenlatch_test::RecordedHost;
using fenlatch_test::ScopedEnv;
using fenlatch_test::TempDir;

namespace {

host::HostReader reader_of(const RecordedHost& rec) { return host::HostReader(rec.paths(), rec.space_reader()); }

}  // namespace

TEST(HostReader, ProcessorUsageCoversTheTicksSinceTheLastRefreshThatMovedTheBaseline) {
  RecordedHost rec;
  rec.set_cpu(1000, 9000, 4);
  auto r = reader_of(rec);
  r.refresh_cpu();
  EXPECT_EQ(r.cpu_count(), 4u);
  EXPECT_EQ(r.cpu_usage_pct(), 0.0) << "one reading gives no usage";

  struct Step {
    std::uint64_t busy, idle;
    double expected;
  } steps[] = {
      {1100, 9300, 25.0},  // 100 of 400 ticks busy
      {1110, 9320, 25.0},  // 30 ticks: under 20 per processor, the figure and baseline stay
      {1400, 9400, 75.0},  // from the kept baseline: 300 of 400
      {1400, 9800, 0.0},   // idle
      {1800, 9800, 100.0},
  };
  for (const auto& s : steps) {
    rec.set_cpu(s.busy, s.idle, 4);
    r.refresh_cpu();
    EXPECT_DOUBLE_EQ(r.cpu_usage_pct(), s.expected) << "busy " << s.busy << " idle " << s.idle;
  }
  // Counters that go backwards (a restored snapshot of the machine) start a
  // new baseline instead of a negative usage.
  rec.set_cpu(10, 10, 4);
  r.refresh_cpu();
  EXPECT_DOUBLE_EQ(r.cpu_usage_pct(), 100.0);
}

TEST(HostReader, MemoryInUseIsPhysicalMinusAvailable) {
  RecordedHost rec;
  rec.set_memory_kib(16 * 1024 * 1024, 4 * 1024 * 1024);
  auto r = reader_of(rec);
  r.refresh_memory();
  EXPECT_EQ(r.memory_total_bytes(), 16ull << 30);
  EXPECT_EQ(r.memory_used_bytes(), 12ull << 30);
  EXPECT_EQ(r.swap_total_bytes(), 2048ull * 1024);
  EXPECT_EQ(r.swap_used_bytes(), 1024ull * 1024);
}

TEST(HostReader, DisksAreMountedBlockDevicesListedOnceWithRemovableFlags) {
  RecordedHost rec;
  rec.set_mounts({
      {"/dev/sda2", "/", "ext4"},
      {"proc", "/proc", "proc"},
      {"tmpfs", "/run", "tmpfs"},
      {"/dev/loop3", "/snap/core/1", "squashfs"},
      {"/dev/sdb1", "/media/usb\\040stick", "vfat"},
      {"/dev/sda2", "/", "ext4"},  // the same mount point again (a bind mount)
      {"/dev/nvme0n1p1", "/data", "xfs"},
  });
  rec.add_block_device("sda", false, {"sda1", "sda2"});
  rec.add_block_device("sdb", true, {"sdb1"});
  rec.add_block_device("nvme0n1", false, {"nvme0n1p1"});
  rec.set_space("/", 100, 40);
  rec.set_space("/media/usb stick", 50, 50);
  auto r = reader_of(rec);
  ASSERT_EQ(r.disks().size(), 3u);
  r.refresh_disks();
  const auto& d = r.disks();
  EXPECT_EQ(d[0].mount_point, "/");
  EXPECT_EQ(d[0].file_system, "ext4");
  EXPECT_FALSE(d[0].is_removable);
  EXPECT_EQ(d[0].total_bytes, 100u);
  EXPECT_EQ(d[0].available_bytes, 40u);
  EXPECT_EQ(d[1].mount_point, "/media/usb stick");
  EXPECT_TRUE(d[1].is_removable);
  EXPECT_EQ(d[2].mount_point, "/data");
  EXPECT_FALSE(d[2].is_removable);
  EXPECT_EQ(d[2].total_bytes, 0u) << "a mount that cannot be asked reads as empty";

  // The list is made once: a later mount is not picked up.
  rec.set_mounts({{"/dev/sdc1", "/late", "ext4"}});
  r.refresh_disks();
  EXPECT_EQ(r.disks().size(), 3u);
}

TEST(HostReader, ProcessDiskTrafficIsSummedOverTheProcessesThatExistNow) {
  RecordedHost rec;
  rec.set_process_io(1, 1000, 10);
  rec.set_process_io(42, 500, 5);
  auto r = reader_of(rec);
  auto t = r.process_disk_totals();
  EXPECT_EQ(t.in, 1500u);
  EXPECT_EQ(t.out, 15u);
  rec.remove_process(42);
  t = r.process_disk_totals();
  EXPECT_EQ(t.in, 1000u);
  EXPECT_EQ(t.out, 10u);
}

TEST(HostReader, NetworkTrafficIsSummedOverEveryInterface) {
  RecordedHost rec;
  rec.set_network({{"lo", {100, 100}}, {"eth0", {5000, 700}}, {"wlan0", {1, 2}}});
  auto r = reader_of(rec);
  const auto t = r.network_totals();
  EXPECT_EQ(t.in, 5101u);
  EXPECT_EQ(t.out, 802u);
}

TEST(HostReader, SensorsAreListedOnceWithChipAndChannelLabels) {
  RecordedHost rec;
  rec.add_sensor(0, "coretemp", 1, std::string("Package id 0"), 55.5);
  rec.add_sensor(0, "coretemp", 2, std::string("Core 0"), 53.0);
  rec.add_sensor(1, "acpitz", 1, std::nullopt, 27.8);
  auto r = reader_of(rec);
  ASSERT_EQ(r.sensors().size(), 3u);
  r.refresh_sensors();
  EXPECT_EQ(r.sensors()[0].label, "coretemp Package id 0");
  EXPECT_DOUBLE_EQ(*r.sensors()[0].celsius, 55.5);
  EXPECT_EQ(r.sensors()[1].label, "coretemp Core 0");
  EXPECT_EQ(r.sensors()[2].label, "acpitz");
  EXPECT_DOUBLE_EQ(*r.sensors()[2].celsius, 27.8);

  rec.add_sensor(0, "coretemp", 2, std::string("Core 0"), 61.0);
  r.refresh_sensors();
  EXPECT_DOUBLE_EQ(*r.sensors()[1].celsius, 61.0);
}

TEST(HostReader, BootTimeComesFromTheKernelStatistics) {
  RecordedHost rec;
  rec.set_cpu(0, 0, 2, 1'712'345'678);
  EXPECT_EQ(reader_of(rec).boot_time_unix(), 1'712'345'678u);
}

TEST(HostFacts, OperatingSystemNameAndVersionComeFromOsRelease) {
  struct Case {
    const char* text;
    std::optional<std::string> name, version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux", "12"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora", "40"},
      {"NAME='Alpine Linux'\n", "Alpine Linux", std::nullopt},
  };
  for (const auto& c : cases) {
    RecordedHost rec;
    rec.set_os_release(c.text);
    const auto facts = host::read_host_facts(rec.paths());
    EXPECT_EQ(facts.os_name, c.name) << c.text;
    EXPECT_EQ(facts.os_version, c.version) << c.text;
    EXPECT_TRUE(facts.hostname.has_value());
  }
  RecordedHost bare;
  const auto facts = host::read_host_facts(bare.paths());
  EXPECT_EQ(facts.os_name, "Linux") << "uname's system name stands in";
  EXPECT_FALSE(facts.os_version.has_value());
}

TEST(Hostname, ProgramThenEnvironmentThenFixedName) {
  TempDir bin;
  const auto script = bin / "hostname";
  auto set_script = [&](const std::string& body) {
    fenlatch_test::write_file(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  };
  ScopedEnv path("PATH", bin.path().c_str());
  set_script("echo '  mac-mini.local  '");
  EXPECT_EQ(fenlatch_core::host::get_platform_system_hostname(), "mac-mini.local");

  set_script("exit 1");
  {
    ScopedEnv host("HOSTNAME", " from-env ");
    EXPECT_EQ(fenlatch_core::host::get_platform_system_hostname(), "from-env");
  }
  {
    ScopedEnv host("HOSTNAME", "   ");
    EXPECT_EQ(fenlatch_core::host::get_platform_system_hostname(), "fenlatch-host");
  }
  set_script("printf '   '");
  ScopedEnv host("HOSTNAME", nullptr);
  EXPECT_EQ(fenlatch_core::host::get_platform_system_hostname(), "fenlatch-host");
}
