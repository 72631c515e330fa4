#include "restic_parser/progress_publisher.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>

namespace restic_parser {

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

asio::awaitable<void> publish_progress_event(const std::optional<fenlatch_core::bus::Client>& bus,
                                             const DaemonProgressEvent& event) {
  if (!bus) co_return;
  const std::string bytes = encode_progress_event(event);
  spdlog::info("[Daemon progress event] {} %", plain_decimal(event.percent_done.value_or(0.0)));
  if (auto sent = bus->publish(PROGRESS_EVENTS_SUBJECT, bytes); !sent) {
    spdlog::error("[Daemon progress event] NATS Write failed: {}", sent.error().message);
  }
  co_return;
}

}  // namespace restic_parser
