#pragma once

#include <filesystem>

namespace fenlatch_test {

// The permission bits (07777) of `p` itself, a link not followed; fails the
// test and gives 0 when `p` does not exist.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace fenlatch_test
