#pragma once
// Collects what the code under test logs through the default logger, for the
// life of the object; the previous default logger comes back afterwards.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace fenlatch_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, one formatted line per event (every level);
  // safe to call while the code under test is logging.
  std::string text();

 private:
  class Sink;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace fenlatch_test
