#pragma once
// The watchdog's own output: plain lines without time stamp or level, status
// lines on standard output, warnings, alerts and errors on standard error.
// The agents write to the same two streams, so each line goes out in one
// write and is never split by theirs.

#include <functional>
#include <string_view>

namespace overseer {

struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Writes to the process's standard output and error.
Console process_console();

}  // namespace overseer
