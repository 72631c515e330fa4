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

}  // namespace fenlatch_test
