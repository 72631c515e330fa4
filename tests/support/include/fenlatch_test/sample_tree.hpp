#pragma once
// Source trees for backup tests.

#include <cstddef>
#include <filesystem>
#include <string>

#include "fenlatch_test/processes.hpp"

namespace fenlatch_test {

// `n` bytes from a seeded generator: the same seed gives the same bytes.
std::string random_bytes(std::size_t n, unsigned seed);

// Nested folders, a large file, empty files, a link and names with odd bytes.
void make_sample_tree(const std::filesystem::path& root);

// The first folder the system lists in the open folder `dir_fd`: the one a
// walk reading it in the system's order goes into first. Empty when there is
// none or the folder cannot be read (errno says why).
std::string first_folder_listed(int dir_fd);

}  // namespace fenlatch_test
