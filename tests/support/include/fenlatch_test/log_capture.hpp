#pragma once
// Collects what the code under test logs, for the life of the object: by
// default everything that goes through the default logger (the previous
// default logger comes back afterwards); given a logger name, what a module
// logs through its own registered logger of that name (the capture takes
// that name over and drops it afterwards).

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace fenlatch_test {

class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(std::string logger_name);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, one formatted line per event (every level);
  // safe to call while the code under test is logging.
  std::string text();

  // Whether a message holding `text` has been logged at `level`.
  bool has(spdlog::level::level_enum level, const std::string& text) const;
  // How many messages have been logged at `level`.
  std::size_t count(spdlog::level::level_enum level) const;
  // True once a message holding `text` has been logged at `level` (bounded wait).
  bool wait_for(spdlog::level::level_enum level, const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Sink;
  std::string logger_name_;  // empty: the default logger is captured
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace fenlatch_test
