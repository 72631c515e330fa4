#include "fenlatch_test/recorded_host.hpp"

#include <cmath>

namespace fenlatch_test {

namespace fs = std::filesystem;

RecordedHost::RecordedHost() : space_(std::make_shared<std::map<std::string, fenlatch_core::host::FsSpace>>()) {
  for (const char* d : {"proc/net", "sys/block", "sys/class/hwmon", "etc"}) fs::create_directories(dir_ / d);
  set_cpu(0, 0);
  set_memory_kib(0, 0);
  set_mounts({});
  set_network({});
}

fenlatch_core::host::HostPaths RecordedHost::paths() const {
  fenlatch_core::host::HostPaths p;
  p.proc = dir_ / "proc";
  p.sys = dir_ / "sys";
  p.etc = dir_ / "etc";
  return p;
}

fenlatch_core::host::SpaceReader RecordedHost::space_reader() const {
  auto table = space_;
  return [table](const fs::path& mount) -> std::optional<fenlatch_core::host::FsSpace> {
    auto it = table->find(mount.string());
    if (it == table->end()) return std::nullopt;
    return it->second;
  };
}

void RecordedHost::set_cpu(std::uint64_t busy, std::uint64_t idle, unsigned cores, std::uint64_t boot_time) {
  // Busy time split over user and system, so both count.
  std::string text = "cpu  " + std::to_string(busy - busy / 2) + " 0 " + std::to_string(busy / 2) + " " +
                     std::to_string(idle) + " 0 0 0 0 0 0\n";
  for (unsigned i = 0; i < cores; ++i) {
    text += "cpu" + std::to_string(i) + " " + std::to_string(busy / cores) + " 0 0 " + std::to_string(idle / cores) +
            " 0 0 0 0 0 0\n";
  }
  text += "intr 12345 0 0\nctxt 987654\nbtime " + std::to_string(boot_time) + "\nprocesses 4242\n";
  write_file(dir_ / "proc/stat", text);
}

void RecordedHost::set_memory_kib(std::uint64_t total, std::uint64_t available) {
  write_file(dir_ / "proc/meminfo", "MemTotal:       " + std::to_string(total) +
                                        " kB\nMemFree:         1000 kB\nMemAvailable:   " +
                                        std::to_string(available) +
                                        " kB\nBuffers:          100 kB\nSwapTotal:      2048 kB\nSwapFree:       "
                                        "1024 kB\n");
}

void RecordedHost::set_mounts(const std::vector<Mount>& mounts) {
  std::string text;
  for (const auto& m : mounts) text += m.device + " " + m.mount_point + " " + m.fs_type + " rw,relatime 0 0\n";
  write_file(dir_ / "proc/mounts", text);
}

void RecordedHost::add_block_device(const std::string& disk, bool removable, const std::vector<std::string>& parts) {
  fs::create_directories(dir_ / "sys/block" / disk);
  write_file(dir_ / "sys/block" / disk / "removable", removable ? "1\n" : "0\n");
  for (const auto& p : parts) fs::create_directories(dir_ / "sys/block" / disk / p);
}

void RecordedHost::set_space(const std::string& mount_point, std::uint64_t total, std::uint64_t available) {
  (*space_)[mount_point] = fenlatch_core::host::FsSpace{total, available};
}

void RecordedHost::set_process_io(int pid, std::uint64_t read_bytes, std::uint64_t write_bytes) {
  const fs::path dir = dir_ / "proc" / std::to_string(pid);
  fs::create_directories(dir);
  write_file(dir / "io", "rchar: 999999\nwchar: 888888\nsyscr: 10\nsyscw: 20\nread_bytes: " +
                             std::to_string(read_bytes) + "\nwrite_bytes: " + std::to_string(write_bytes) +
                             "\ncancelled_write_bytes: 4096\n");
}

void RecordedHost::remove_process(int pid) { fs::remove_all(dir_ / "proc" / std::to_string(pid)); }

void RecordedHost::set_network(const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& interfaces) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (const auto& [name, io] : interfaces) {
    text += "  " + name + ": " + std::to_string(io.first) + " 10 0 0 0 0 0 0 " + std::to_string(io.second) +
            " 20 0 0 0 0 0 0\n";
  }
  write_file(dir_ / "proc/net/dev", text);
}

void RecordedHost::add_sensor(int chip, const std::string& chip_name, int channel,
                              const std::optional<std::string>& label, double celsius) {
  const fs::path dir = dir_ / "sys/class/hwmon" / ("hwmon" + std::to_string(chip));
  fs::create_directories(dir);
  write_file(dir / "name", chip_name + "\n");
  const std::string base = "temp" + std::to_string(channel);
  if (label) write_file(dir / (base + "_label"), *label + "\n");
  write_file(dir / (base + "_input"), std::to_string(std::llround(celsius * 1000.0)) + "\n");
}

void RecordedHost::set_os_release(const std::string& text) { write_file(dir_ / "etc/os-release", text); }

}  // namespace fenlatch_test
