#include "fenlatch_test/sample_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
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

namespace fenlatch_test {

std::string first_folder_listed(int dir_fd) {
  const int copy = ::dup(dir_fd);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) ::close(copy);
    return {};
  }
  ::rewinddir(dir);
  std::string first;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
        ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      first = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return first;
}

}  // namespace fenlatch_test
