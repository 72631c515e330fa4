#pragma once
// What the telemetry agent learns about the machine it runs on: the
// operating system, processors, memory, disks, per-process disk traffic,
// network traffic, temperature sensors and boot time. On Linux everything is
// read from the kernel's text views (/proc, /sys, /etc/os-release) and from
// statvfs and uname; the folders can be pointed elsewhere, so tests replay
// recorded readings.
//
// Readings are cheap by design: the disk and sensor lists are built once and
// later refreshes only read their values, and the per-process pass opens one
// small file per process without allocating.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fenlatch_core::host {

// Where the kernel's views are found; the defaults are the real ones.
struct HostPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
};

// Capacity and space left to unprivileged users of one mounted file system.
struct FsSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// statvfs by default; nothing when the mount cannot be asked.
using SpaceReader = std::function<std::optional<FsSpace>(const std::filesystem::path& mount_point)>;

// Facts that do not change while the machine runs; absent when the host
// does not say.
struct HostFacts {
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<std::string> hostname;
};
// NAME and VERSION_ID of os-release (uname's system name when NAME is
// missing) and uname's node name.
HostFacts read_host_facts(const HostPaths& paths = {});

// Trimmed output of "hostname", else trimmed $HOSTNAME, else "fenlatch-host".
std::string get_platform_system_hostname();

struct Disk {
  std::string mount_point;
  std::string file_system;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool is_removable = false;
};

struct Sensor {
  // The chip's name, then a blank and the channel's label when it has one
  // ("coretemp Core 0", "k10temp Tctl", "acpitz").
  std::string label;
  // Degrees Celsius; absent when the last refresh could not read it.
  std::optional<double> celsius;
};

struct ByteTotals {
  std::uint64_t in = 0;   // read, or received
  std::uint64_t out = 0;  // written, or sent
};

class HostReader {
 public:
  explicit HostReader(HostPaths paths = {}, SpaceReader space = {});

  // Processors: usage over the time since the previous refresh that moved
  // the baseline. The kernel counts in ticks of 10 ms, so a refresh that
  // comes less than 20 ticks per processor after the baseline keeps the
  // previous figure and baseline rather than report the noise of a few
  // ticks.
  void refresh_cpu();
  // Busy share of all processors, 0 to 100; 0 before two refreshes.
  double cpu_usage_pct() const { return cpu_usage_pct_; }
  std::size_t cpu_count() const { return cpu_count_; }

  // Memory: in use is physical memory minus what the kernel calls available.
  void refresh_memory();
  std::uint64_t memory_used_bytes() const { return mem_used_; }
  std::uint64_t memory_total_bytes() const { return mem_total_; }
  std::uint64_t swap_used_bytes() const { return swap_used_; }
  std::uint64_t swap_total_bytes() const { return swap_total_; }

  // Disks: the list is made once, here at construction (block devices that
  // are mounted, one entry per mount point); refreshes only ask for space.
  void refresh_disks();
  const std::vector<Disk>& disks() const { return disks_; }

  // Storage bytes read and written by every process since it started,
  // summed over the processes that exist now (those whose counters cannot
  // be read add nothing).
  ByteTotals process_disk_totals() const;
  // Bytes received and sent by every network interface since boot.
  ByteTotals network_totals() const;

  // Temperature sensors: listed once at construction; refreshes read them.
  void refresh_sensors();
  const std::vector<Sensor>& sensors() const { return sensors_; }

  // Unix time at which the machine booted; nothing when unknown.
  std::optional<std::uint64_t> boot_time_unix() const;

 private:
  struct SensorSource {
    std::filesystem::path input;
  };

  HostPaths paths_;
  SpaceReader space_;

  std::size_t cpu_count_ = 0;
  bool have_cpu_baseline_ = false;
  std::uint64_t cpu_busy_ = 0;
  std::uint64_t cpu_total_ = 0;
  double cpu_usage_pct_ = 0;

  std::uint64_t mem_used_ = 0;
  std::uint64_t mem_total_ = 0;
  std::uint64_t swap_used_ = 0;
  std::uint64_t swap_total_ = 0;

  std::vector<Disk> disks_;
  std::vector<Sensor> sensors_;
  std::vector<SensorSource> sensor_sources_;
};

}  // namespace fenlatch_core::host
