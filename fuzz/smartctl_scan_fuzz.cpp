// The device list "smartctl --scan" prints, read by the elevated helper,
// which then runs smartctl once per device with the arguments read here:
// any output gives at most one device per line, each a non-empty word
// without white space, whose report arguments are exactly "-a" and the
// device, then "-d" and one such word when the line names a type.
// Links: rootsmith_lib

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smartctl.hpp"

namespace {

bool one_word(const std::string& w) {
  return !w.empty() &&
         std::none_of(w.begin(), w.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto devices = rootsmith::parse_smartctl_scan(output);
  const auto lines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1;
  if (devices.size() > lines) std::abort();
  for (const auto& d : devices) {
    if (!one_word(d.device) || output.find(d.device) == std::string_view::npos) std::abort();
    const auto& a = d.report_arguments;
    if (a.size() != 2 && a.size() != 4) std::abort();
    if (a[0] != "-a" || a[1] != d.device) std::abort();
    if (a.size() == 4 && (a[2] != "-d" || !one_word(a[3]))) std::abort();
  }
  return 0;
}
