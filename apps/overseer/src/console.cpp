#include "console.hpp"

#include <unistd.h>

#include "fenlatch_core/utils.hpp"

namespace overseer {

Console process_console() {
  Console c;
  c.out = [](std::string_view line) { (void)fenlatch_core::utils::write_all(STDOUT_FILENO, line); };
  c.err = [](std::string_view line) { (void)fenlatch_core::utils::write_all(STDERR_FILENO, line); };
  return c;
}

}  // namespace overseer
