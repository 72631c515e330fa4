#pragma once
// Source trees for backup tests, and a look at which programs are running.

#include <cstddef>
#include <filesystem>
#include <string>

namespace fenlatch_test {

// `n` bytes from a seeded generator: the same seed gives the same bytes.
std::string random_bytes(std::size_t n, unsigned seed);

// Nested folders, a large file, empty files, a link and names with odd bytes.
void make_sample_tree(const std::filesystem::path& root);

// How many live processes (zombies not counted) have a name that starts with
// `name`. In the sandbox only the test's own processes are visible.
std::size_t running_processes_named(const std::string& name);

}  // namespace fenlatch_test
