#include "fenlatch_test/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <utility>
#include <vector>

#include "fenlatch_test/support.hpp"

namespace fenlatch_test {

// Keeps the formatted lines and each event's level and message in memory;
// readers take the sink's own lock, so a test may look while tasks of the
// code under test log.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lk(mutex_);
    return text_;
  }

  bool has(spdlog::level::level_enum level, const std::string& text) {
    std::lock_guard lk(mutex_);
    for (const auto& [l, m] : events_) {
      if (l == level && m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::size_t count(spdlog::level::level_enum level) {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_) n += event.first == level ? 1 : 0;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
    events_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::string text_;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> events_;
};

LogCapture::LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
  auto logger = std::make_shared<spdlog::logger>("capture", sink_);
  // Every level: debug events are part of what a test may need to see.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

LogCapture::LogCapture(std::string logger_name)
    : logger_name_(std::move(logger_name)), sink_(std::make_shared<Sink>()) {
  spdlog::drop(logger_name_);
  auto logger = std::make_shared<spdlog::logger>(logger_name_, sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::register_logger(std::move(logger));
}

LogCapture::~LogCapture() {
  if (logger_name_.empty()) {
    spdlog::set_default_logger(previous_);
  } else {
    spdlog::drop(logger_name_);
  }
}

std::string LogCapture::text() { return sink_->text(); }

bool LogCapture::has(spdlog::level::level_enum level, const std::string& text) const {
  return sink_->has(level, text);
}

std::size_t LogCapture::count(spdlog::level::level_enum level) const { return sink_->count(level); }

bool LogCapture::wait_for(spdlog::level::level_enum level, const std::string& text,
                          std::chrono::milliseconds limit) const {
  return wait_until([&] { return sink_->has(level, text); }, limit);
}

}  // namespace fenlatch_test
