#include "fenlatch_test/sample_tree.hpp"

#include <cctype>
#include <fstream>
#include <random>

#include "fenlatch_test/support.hpp"

namespace fenlatch_test {
namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

void make_sample_tree(const fs::path& root) {
  fs::create_directories(root / "nested" / "deeper" / "deepest");
  fs::create_directories(root / "empty folder");
  write_file(root / "large.bin", random_bytes(6 * 1024 * 1024, 7));
  write_file(root / "empty.txt", "");
  write_file(root / "nested" / "empty too", "");
  write_file(root / "nested" / "deeper" / "notes.md", "# notes\nline two\n");
  write_file(root / "nested" / "deeper" / "deepest" / "small.bin", random_bytes(1000, 8));
  write_file(root / "na\xc3\xafve name with spaces", "unicode\n");
  write_file(root / "tab\tand\x01" "control", "odd bytes\n");
  write_file(root / "latin1-\xe9", "not utf-8 in the name\n");
  fs::create_symlink("nested/deeper/notes.md", root / "link-to-notes");
}

std::size_t running_processes_named(const std::string& name) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    // "pid (comm) state ...": the state follows the last ')'.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    if (comm.rfind(name, 0) == 0 && line[close + 2] != 'Z') ++count;
  }
  return count;
}

}  // namespace fenlatch_test
