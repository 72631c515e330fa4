#pragma once
// Publishing progress events to the desktop app on the local bus.

#include <asio.hpp>

#include <optional>
#include <string>

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/bus.hpp"
#include "restic_parser/progress_event.hpp"

namespace restic_parser {

inline constexpr const char* PROGRESS_EVENTS_SUBJECT = fenlatch_core::subjects::PROGRESS_EVENTS;

// Publishes the event's bytes as a plain message once the client has queued
// it (not when the server has it). Without a client nothing is sent or
// logged; a refused publish is logged and the event dropped. Never fails.
asio::awaitable<void> publish_progress_event(const std::optional<fenlatch_core::bus::Client>& bus,
                                             const DaemonProgressEvent& event);

// `value` in plain decimal form, never with an exponent: the shortest digits
// that read back as the same number ("37.5", "100", "0.0000016").
std::string plain_decimal(double value);

}  // namespace restic_parser
