#include "fenlatch_test/log_capture.hpp"

#include <spdlog/sinks/ostream_sink.h>

namespace fenlatch_test {

LogCapture::LogCapture() : previous_(spdlog::default_logger()) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::string LogCapture::text() {
  spdlog::default_logger()->flush();
  return out_.str();
}

}  // namespace fenlatch_test
