// The environment file beside the backup worker: any text gives assignments
// that an environment can hold (a name without "=", neither name nor value
// with a line break or NUL), never more than the text has lines, and that,
// written out again one quoted assignment a line, read back the same.
// Links: snapwright_lib

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pairs = snapwright::utils::parse_environment_file(text);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (pairs.size() > lines) std::abort();
  std::string written;
  for (const auto& [name, value] : pairs) {
    if (name.empty() || name.find_first_of(std::string_view("=\n\0", 3)) != std::string::npos) std::abort();
    if (value.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) std::abort();
    written += name + "=\"" + value + "\"\n";
  }
  if (snapwright::utils::parse_environment_file(written) != pairs) std::abort();
  return 0;
}
