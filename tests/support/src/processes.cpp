#include "fenlatch_test/processes.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "fenlatch_core/utils.hpp"
#include "fenlatch_test/support.hpp"

namespace fenlatch_test {
namespace fs = std::filesystem;

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ...": the state follows the last ')'.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    ProcessEntry p;
    p.pid = static_cast<pid_t>(std::stol(pid));
    p.name = line.substr(open + 1, close - open - 1);
    p.state = line[close + 2];
    // "... state ppid ...".
    if (close + 4 < line.size()) p.parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
    std::error_code lec;
    p.exe = fs::read_symlink(entry.path() / "exe", lec);
    // A program started from its open file (as a checked engine is) has the
    // descriptor's number as its kernel name: its name is then the one it
    // was started under, the last part of its first argument.
    if (!p.name.empty() && p.name.find_first_not_of("0123456789") == std::string::npos) {
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      std::string first;
      if (std::getline(cmdline, first, '\0') && !first.empty()) p.name = fs::path(first).filename().string();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::size_t running_processes_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& p : process_table()) {
    if (p.name.rfind(name, 0) == 0 && p.state != 'Z') ++count;
  }
  return count;
}

namespace {
// Live processes running `program`, of `parent` only when one is given.
std::set<pid_t> live_pids_of(const fs::path& program, std::optional<pid_t> parent) {
  std::set<pid_t> out;
  for (const auto& p : process_table()) {
    if (p.state != 'Z' && p.exe == program && (!parent || p.parent == *parent)) out.insert(p.pid);
  }
  return out;
}
}  // namespace

std::set<pid_t> pids_of(const fs::path& program) { return live_pids_of(program, std::nullopt); }

std::set<pid_t> pids_of(const fs::path& program, pid_t parent) { return live_pids_of(program, parent); }

std::vector<std::string> other_processes() {
  std::vector<std::string> out;
  for (const auto& p : process_table()) {
    if (p.pid == 1 || p.pid == ::getpid()) continue;
    out.push_back(std::to_string(p.pid) + " " + p.name);
  }
  return out;
}

bool stop_process(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  auto stopped = [pid] {
    for (const auto& p : process_table()) {
      if (p.pid == pid) return p.state == 'T' || p.state == 't';
    }
    return false;
  };
  return wait_until(stopped, std::chrono::seconds(60), std::chrono::milliseconds(5));
}

bool holds_unread(pid_t pid, std::string_view text) {
  const fenlatch_core::utils::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process.get() < 0) return false;
  std::vector<char> buf(4u << 20);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A copy of the descriptor shares the socket: a peek through it leaves
    // the bytes where they are for the process itself.
    const fenlatch_core::utils::UniqueFd fd(
        static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), std::stoi(name), 0)));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && std::string_view(buf.data(), static_cast<std::size_t>(n)).find(text) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may hold spaces and parentheses: the fields start after its
  // last closing one.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the name start at the state (field 3); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace fenlatch_test
