#pragma once
// Log events with a target: the module that emits them ("fenlatch_core::telemetry",
// "ledgerkeep", ...). Events go to the sinks of the process-wide output (the
// spdlog default logger), under the target instead of that logger's name, so
// that every module shares one output and one line format.
//
//   constexpr fenlatch_core::log::Target LOG{"fenlatch_core::telemetry"};
//   LOG.info("[NATS Bus] Micro-daemon '{}' successfully connected to NATS at {}", name, url);

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace fenlatch_core::log {

// Writes one event; a failure to write loses the event and nothing else.
void write(spdlog::level::level_enum level, std::string_view target, std::string_view message) noexcept;

class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... args) const {
    emit(spdlog::level::trace, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    emit(spdlog::level::debug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    emit(spdlog::level::info, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) const {
    emit(spdlog::level::warn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    emit(spdlog::level::err, f, std::forward<Args>(args)...);
  }

 private:
  template <class... Args>
  void emit(spdlog::level::level_enum level, fmt::format_string<Args...> f, Args&&... args) const {
    std::string text;
    try {
      text = fmt::format(f, std::forward<Args>(args)...);
    } catch (...) {
      return;
    }
    write(level, name_, text);
  }
  std::string_view name_;
};

// The agents' line format: UTC time with microseconds and "Z", the level
// right-aligned in five characters (coloured when asked), the target, a
// colon, the message; one line per event, flushed at once.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(std::FILE* out, bool colour) : out_(out), colour_(colour) {}

  static std::string format(const spdlog::details::log_msg& msg, bool colour);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::FILE* out_;
  bool colour_;
};

// Colour is on unless "NO_COLOR" holds a non-empty value (a value that is
// not valid UTF-8 counts as absent).
bool colour_from_environment();

}  // namespace fenlatch_core::log
