// The argument list of "execute_restic" as it arrives over the bus, one
// argument per NUL-separated piece: judging it never fails, a refusal always
// carries its fixed prefix, a password command is refused in either of its
// spellings wherever it stands, and every list has a log form.
// Links: snapwright_lib

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/restic_arguments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  bool names_password_command = false;
  for (std::size_t start = 0; start <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    args.emplace_back(bytes.substr(start, end - start));
    const std::string& arg = args.back();
    if (arg == "--password-command" || arg.rfind("--password-command=", 0) == 0) names_password_command = true;
    start = end + 1;
  }

  const auto refusal = snapwright::control::refuse_restic_arguments(args);
  if (refusal && refusal->rfind("Cannot execute restic: ", 0) != 0) std::abort();
  if (names_password_command && !refusal) std::abort();

  const std::string shown = snapwright::control::describe_restic_arguments(args);
  if (shown.empty() || shown.front() != '[' || shown.back() != ']') std::abort();
  return 0;
}
