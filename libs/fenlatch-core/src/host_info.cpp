#include "fenlatch_core/host_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fenlatch_core/constants.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::host {
namespace fs = std::filesystem;

namespace {

// Reads a whole (small, kernel-made) file; nothing when it cannot be opened.
std::optional<std::string> read_text(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  const utils::UniqueFd owner(fd);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_text(const fs::path& path) { return read_text(path.c_str()); }

// Reads at most `size` bytes of a file into `buf`; the count, or -1.
ssize_t read_into(const char* path, char* buf, std::size_t size) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const utils::UniqueFd owner(fd);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::optional<std::uint64_t> to_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p == text.data()) return std::nullopt;
  return v;
}

// The whitespace-separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The number after "<key>" on the first line that starts with it.
// Walks the text line by line without allocating: it runs once per process
// on every sample.
std::optional<std::uint64_t> keyed_number(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return to_u64(rest.substr(0, digits));
  }
  return std::nullopt;
}

// Mount tables write blanks, tabs, line feeds and backslashes as "\ooo".
std::string unescape_mount_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto d = text.substr(i + 1, 3);
      if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string trimmed_file(const fs::path& path) {
  auto text = read_text(path);
  return text ? std::string(utils::trim(*text)) : std::string();
}

// Whether the block device behind a mount is removable: the device's own
// "removable" flag, or its whole disk's when it is a partition.
bool device_is_removable(const HostPaths& paths, const std::string& device) {
  std::string name = fs::path(device).filename().string();
  // /dev/mapper/x and /dev/disk/by-*/x are links to the kernel's name.
  std::error_code ec;
  if (const fs::path real = fs::canonical(device, ec); !ec) name = real.filename().string();
  const fs::path block = paths.sys / "block";
  if (const std::string own = trimmed_file(block / name / "removable"); !own.empty()) return own == "1";
  for (auto it = fs::directory_iterator(block, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sub;
    if (fs::exists(it->path() / name, sub)) return trimmed_file(it->path() / "removable") == "1";
  }
  return false;
}

std::vector<Disk> list_disks(const HostPaths& paths) {
  std::vector<Disk> out;
  const auto table = read_text(paths.proc / "mounts");
  if (!table) return out;
  for (const std::string_view line : utils::split_lines(*table)) {
    const auto f = fields(line);
    if (f.size() < 3) continue;
    // Only file systems on block devices hold the user's data; loop devices
    // are disk images and read-only packages.
    if (!f[0].starts_with("/dev/") || f[0].starts_with("/dev/loop")) continue;
    Disk disk;
    disk.mount_point = unescape_mount_field(f[1]);
    disk.file_system = unescape_mount_field(f[2]);
    if (std::any_of(out.begin(), out.end(), [&](const Disk& d) { return d.mount_point == disk.mount_point; })) {
      continue;
    }
    disk.is_removable = device_is_removable(paths, unescape_mount_field(f[0]));
    out.push_back(std::move(disk));
  }
  return out;
}

std::optional<FsSpace> statvfs_space(const fs::path& mount_point) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(mount_point.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return FsSpace{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

HostFacts read_host_facts(const HostPaths& paths) {
  HostFacts facts;
  if (const auto release = read_text(paths.etc / "os-release")) {
    for (const std::string_view line : utils::split_lines(*release)) {
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = utils::trim(line.substr(0, eq));
      std::string_view value = utils::trim(line.substr(eq + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (value.empty()) continue;
      if (key == "NAME") facts.os_name = std::string(value);
      if (key == "VERSION_ID") facts.os_version = std::string(value);
    }
  }
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    if (!facts.os_name && uts.sysname[0] != '\0') facts.os_name = std::string(uts.sysname);
    if (uts.nodename[0] != '\0') facts.hostname = std::string(uts.nodename);
  }
  return facts;
}

std::string get_platform_system_hostname() {
  process::SpawnOptions opts;
  opts.argv = {"hostname"};
  auto out = process::run_capture(opts, std::chrono::seconds(10));
  if (out && out->status.success()) {
    const std::string text = utils::to_utf8_lossy(out->out);
    const auto t = utils::trim(text);
    if (!t.empty()) return std::string(t);
  }
  if (const char* env = std::getenv("HOSTNAME"); env != nullptr) {
    const auto t = utils::trim(env);
    if (!t.empty()) return std::string(t);
  }
  return constants::FALLBACK_HOSTNAME;
}

HostReader::HostReader(HostPaths paths, SpaceReader space) : paths_(std::move(paths)), space_(std::move(space)) {
  if (!space_) space_ = statvfs_space;
  disks_ = list_disks(paths_);

  std::error_code ec;
  std::vector<fs::path> chips;
  for (auto it = fs::directory_iterator(paths_.sys / "class" / "hwmon", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    chips.push_back(it->path());
  }
  std::sort(chips.begin(), chips.end());
  for (const auto& chip : chips) {
    const std::string chip_name = trimmed_file(chip / "name");
    std::vector<std::string> inputs;
    std::error_code sub;
    for (auto it = fs::directory_iterator(chip, sub); !sub && it != fs::directory_iterator(); it.increment(sub)) {
      const std::string file = it->path().filename().string();
      if (file.starts_with("temp") && file.ends_with("_input")) inputs.push_back(file);
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
      const std::string channel = input.substr(0, input.size() - std::string_view("_input").size());
      const std::string channel_label = trimmed_file(chip / (channel + "_label"));
      std::string label = chip_name;
      if (!channel_label.empty()) label = label.empty() ? channel_label : label + " " + channel_label;
      sensors_.push_back(Sensor{std::move(label), std::nullopt});
      sensor_sources_.push_back(SensorSource{chip / input});
    }
  }
}

void HostReader::refresh_cpu() {
  const auto stat = read_text(paths_.proc / "stat");
  if (!stat) return;
  std::size_t count = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> overall;  // busy, total
  for (const std::string_view line : utils::split_lines(*stat)) {
    if (!line.starts_with("cpu")) continue;
    if (line.size() > 3 && line[3] >= '0' && line[3] <= '9') {
      ++count;
      continue;
    }
    const auto f = fields(line);
    // user nice system idle iowait irq softirq steal; guest time is already
    // part of user time.
    std::uint64_t v[8] = {};
    for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i) v[i] = to_u64(f[i + 1]).value_or(0);
    std::uint64_t total = 0;
    for (const auto x : v) total += x;
    overall = std::make_pair(total - v[3] - v[4], total);
  }
  cpu_count_ = count;
  if (!overall) return;
  const auto [busy, total] = *overall;
  if (!have_cpu_baseline_ || total < cpu_total_ || busy < cpu_busy_) {
    have_cpu_baseline_ = true;
    cpu_busy_ = busy;
    cpu_total_ = total;
    return;
  }
  const std::uint64_t dt = total - cpu_total_;
  if (dt < 20 * std::max<std::uint64_t>(1, count)) return;
  const std::uint64_t db = busy - cpu_busy_;
  cpu_usage_pct_ = std::clamp(100.0 * static_cast<double>(db) / static_cast<double>(dt), 0.0, 100.0);
  cpu_busy_ = busy;
  cpu_total_ = total;
}

void HostReader::refresh_memory() {
  const auto info = read_text(paths_.proc / "meminfo");
  if (!info) return;
  constexpr std::uint64_t KIB = 1024;
  const std::uint64_t total = keyed_number(*info, "MemTotal:").value_or(0) * KIB;
  std::optional<std::uint64_t> available = keyed_number(*info, "MemAvailable:");
  if (!available) {
    // Kernels before 3.14 do not estimate it.
    available = keyed_number(*info, "MemFree:").value_or(0) + keyed_number(*info, "Buffers:").value_or(0) +
                keyed_number(*info, "Cached:").value_or(0);
  }
  const std::uint64_t avail = *available * KIB;
  mem_total_ = total;
  mem_used_ = total > avail ? total - avail : 0;
  swap_total_ = keyed_number(*info, "SwapTotal:").value_or(0) * KIB;
  const std::uint64_t swap_free = keyed_number(*info, "SwapFree:").value_or(0) * KIB;
  swap_used_ = swap_total_ > swap_free ? swap_total_ - swap_free : 0;
}

void HostReader::refresh_disks() {
  for (auto& disk : disks_) {
    const auto space = space_(disk.mount_point);
    disk.total_bytes = space ? space->total_bytes : 0;
    disk.available_bytes = space ? space->available_bytes : 0;
  }
}

ByteTotals HostReader::process_disk_totals() const {
  ByteTotals totals;
  DIR* dir = ::opendir(paths_.proc.c_str());
  if (dir == nullptr) return totals;
  const std::string& root = paths_.proc.native();
  char path[512];
  char buf[1024];
  while (const dirent* entry = ::readdir(dir)) {
    if (!all_digits(entry->d_name)) continue;
    const int len = std::snprintf(path, sizeof path, "%s/%s/io", root.c_str(), entry->d_name);
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof path) continue;
    const ssize_t n = read_into(path, buf, sizeof buf);
    if (n <= 0) continue;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    totals.in += keyed_number(text, "read_bytes:").value_or(0);
    totals.out += keyed_number(text, "write_bytes:").value_or(0);
  }
  ::closedir(dir);
  return totals;
}

ByteTotals HostReader::network_totals() const {
  ByteTotals totals;
  const auto table = read_text(paths_.proc / "net" / "dev");
  if (!table) return totals;
  for (const std::string_view line : utils::split_lines(*table)) {
    const auto colon = line.find(':');
    // The two header lines have a "|" where interface lines have the colon.
    if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) continue;
    const auto f = fields(line.substr(colon + 1));
    if (f.size() < 9) continue;
    totals.in += to_u64(f[0]).value_or(0);
    totals.out += to_u64(f[8]).value_or(0);
  }
  return totals;
}

void HostReader::refresh_sensors() {
  char buf[64];
  for (std::size_t i = 0; i < sensors_.size(); ++i) {
    const ssize_t n = read_into(sensor_sources_[i].input.c_str(), buf, sizeof buf);
    std::optional<double> celsius;
    if (n > 0) {
      std::string_view text = utils::trim(std::string_view(buf, static_cast<std::size_t>(n)));
      long long milli = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
      if (ec == std::errc() && p == text.data() + text.size()) celsius = static_cast<double>(milli) / 1000.0;
    }
    sensors_[i].celsius = celsius;
  }
}

std::optional<std::uint64_t> HostReader::boot_time_unix() const {
  const auto stat = read_text(paths_.proc / "stat");
  if (!stat) return std::nullopt;
  return keyed_number(*stat, "btime ");
}

}  // namespace fenlatch_core::host
