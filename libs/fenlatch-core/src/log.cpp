#include "fenlatch_core/log.hpp"

#include <cstdlib>
#include <ctime>

#include "fenlatch_core/debug_text.hpp"
#include "fenlatch_core/utils.hpp"

namespace fenlatch_core::log {

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message) noexcept {
  try {
    auto logger = spdlog::default_logger();
    if (!logger || !logger->should_log(level)) return;
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                 spdlog::string_view_t(message.data(), message.size()));
    for (const auto& sink : logger->sinks()) {
      if (sink->should_log(level)) sink->log(msg);
    }
    if (level >= logger->flush_level()) {
      for (const auto& sink : logger->sinks()) sink->flush();
    }
  } catch (...) {
    // The event is lost; the code that logged goes on.
  }
}

namespace {

const char* level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return " INFO";
    case spdlog::level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

const char* level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\x1b[35m";
    case spdlog::level::debug:
      return "\x1b[34m";
    case spdlog::level::info:
      return "\x1b[32m";
    case spdlog::level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

}  // namespace

std::string LineSink::format(const spdlog::details::log_msg& msg, bool colour) {
  using namespace std::chrono;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  if (micros < 0) {
    micros += 1'000'000;
    --t;
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));

  std::string line;
  line.reserve(64 + msg.logger_name.size() + msg.payload.size());
  line += stamp;
  line += ' ';
  if (colour) line += level_colour(msg.level);
  line += level_text(msg.level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line.append(msg.logger_name.data(), msg.logger_name.size());
  line += ": ";
  // Whatever reaches a log line, an engine's error text or an address a
  // peer sent, shows no credentials written into a web address.
  line += utils::mask_url_credentials(std::string_view(msg.payload.data(), msg.payload.size()));
  line += '\n';
  return line;
}

void LineSink::sink_it_(const spdlog::details::log_msg& msg) {
  const std::string line = format(msg, colour_);
  // One write per line, flushed at once: lines of different tasks never
  // mix, and a line is out before the process can end.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void LineSink::flush_() { std::fflush(out_); }

bool colour_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  if (v == nullptr || *v == '\0') return true;
  return !utils::is_valid_utf8(v);
}

}  // namespace fenlatch_core::log
