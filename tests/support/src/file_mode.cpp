#include "fenlatch_test/file_mode.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace fenlatch_test {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "no such path: " << p;
    return 0;
  }
  return st.st_mode & 07777;
}

}  // namespace fenlatch_test
