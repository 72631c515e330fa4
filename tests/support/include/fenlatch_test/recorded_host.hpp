#pragma once
// A machine's kernel views recorded in a temporary folder, for the host
// reader to replay: /proc/stat, /proc/meminfo, /proc/mounts, per-process
// /proc/<pid>/io, /proc/net/dev, /sys/block, /sys/class/hwmon and
// /etc/os-release. Each setter rewrites its file, so a test moves the
// machine forward between two readings.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenlatch_core/host_info.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

class RecordedHost {
 public:
  RecordedHost();

  fenlatch_core::host::HostPaths paths() const;
  // A space reader that answers from set_space(); mounts without an entry
  // cannot be asked.
  fenlatch_core::host::SpaceReader space_reader() const;

  // The overall "cpu" line from busy and idle ticks, `cores` "cpuN" lines,
  // and the boot time.
  void set_cpu(std::uint64_t busy_ticks, std::uint64_t idle_ticks, unsigned cores = 4,
               std::uint64_t boot_time = 1'700'000'000);
  void set_memory_kib(std::uint64_t total, std::uint64_t available);
  // Lines of the mount table: device, mount point (escaped as the kernel
  // does), file system type.
  struct Mount {
    std::string device, mount_point, fs_type;
  };
  void set_mounts(const std::vector<Mount>& mounts);
  // /sys/block/<disk>/removable, with the disk's partitions as folders.
  void add_block_device(const std::string& disk, bool removable, const std::vector<std::string>& partitions = {});
  void set_space(const std::string& mount_point, std::uint64_t total, std::uint64_t available);
  // /proc/<pid>/io; a process without an entry has no such file.
  void set_process_io(int pid, std::uint64_t read_bytes, std::uint64_t write_bytes);
  void remove_process(int pid);
  // /proc/net/dev: interface -> (received, sent).
  void set_network(const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& interfaces);
  // /sys/class/hwmon/hwmon<chip>: its name and one temperature channel.
  void add_sensor(int chip, const std::string& chip_name, int channel, const std::optional<std::string>& label,
                  double celsius);
  void set_os_release(const std::string& text);

  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::shared_ptr<std::map<std::string, fenlatch_core::host::FsSpace>> space_;
};

}  // namespace fenlatch_test
