// The argument list of "execute_restic" as it arrives over the bus, one
// argument per NUL-separated piece: judging it never fails, a refusal always
// carries its fixed prefix and never the value an option came with, every
// long option whose name ends in "password-command" or "repository-file"
// (any prefix, any letter case, alone or with "=value") is refused wherever
// it stands, so is any argument naming an sftp or rclone repository, and
// every list has a log form.
// Links: snapwright_lib

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "control/restic_arguments.hpp"

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A long option refused for its name, whatever its value.
bool refused_by_name(std::string_view raw) {
  const std::string arg = lower(raw);
  if (arg.rfind("--", 0) != 0) return false;
  const std::string name = arg.substr(0, arg.find('='));
  return ends_with(name, "password-command") || ends_with(name, "repository-file");
}

// Whether one argument on its own must make the list refused.
bool must_refuse(std::string_view raw) {
  const std::string arg = lower(raw);
  if (arg.find("sftp:") != std::string::npos || arg.find("rclone:") != std::string::npos) return true;
  return refused_by_name(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  bool names_refused = false;
  for (std::size_t start = 0; start <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    args.emplace_back(bytes.substr(start, end - start));
    const std::string& arg = args.back();
    if (must_refuse(arg)) names_refused = true;
    start = end + 1;
  }

  const auto refusal = snapwright::control::refuse_restic_arguments(args);
  if (refusal && refusal->rfind("Cannot execute restic: ", 0) != 0) std::abort();
  if (names_refused && !refusal) std::abort();
  // The value given with "=" to a refused option never shapes the refusal
  // (so it never reaches the log): the same list with that value emptied is
  // refused in the same words.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    if (eq == std::string::npos || !refused_by_name(args[i])) continue;
    std::vector<std::string> emptied = args;
    emptied[i].resize(eq + 1);
    if (snapwright::control::refuse_restic_arguments(emptied) != refusal) std::abort();
  }

  const std::string shown = snapwright::control::describe_restic_arguments(args);
  if (shown.empty() || shown.front() != '[' || shown.back() != ']') std::abort();
  return 0;
}
