#pragma once
// One line of restic's "--json" output read as a typed message. The reader is
// strict: a line is a message only when it is one JSON object whose
// "message_type" names a known variant and whose known keys carry values of
// the right type, each at most once. Anything else is not a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace restic_parser {

struct ResticMessage {
  // A progress report; every field may be missing (or null).
  struct Status {
    std::optional<std::uint64_t> seconds_elapsed;
    std::optional<std::uint64_t> seconds_remaining;
    // The engine's fraction (0 to 1) of the path it is working on.
    std::optional<double> percent_done;
    std::optional<std::uint64_t> total_files;
    std::optional<std::uint64_t> files_done;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> bytes_done;
    std::optional<std::vector<std::string>> current_files;
  };
  // The last line of a successful backup; every field is required.
  struct Summary {
    std::uint64_t files_new = 0;
    std::uint64_t files_changed = 0;
    std::uint64_t files_unmodified = 0;
    std::uint64_t total_files_processed = 0;
    std::uint64_t total_bytes_processed = 0;
    double total_duration = 0.0;
    std::string snapshot_id;
  };
  // An error report with a text "error"; every field is required.
  struct Error {
    std::string error;
    std::string during;
    std::string item;
  };

  std::variant<Status, Summary, Error> value;
};

// Reads one output line (without its line ending). The error's text says why
// the line is not a message; callers only need to know that it is not.
fenlatch_core::Result<ResticMessage> deserialize_restic_message(std::string_view line);

}  // namespace restic_parser
