#pragma once
// The desktop app's elevated control channel: "daemon.elevated.control" in
// the queue group "elevated_workers", one request at a time, each checked
// against the installation's security token before its command runs.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenlatch_core/subjects.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/control.hpp"
#include "fenlatch_core/sqlite.hpp"

namespace rootsmith {

inline constexpr const char* CONTROL_SUBJECT = fenlatch_core::subjects::ELEVATED_CONTROL;
inline constexpr const char* CONTROL_QUEUE_GROUP = "elevated_workers";

struct ControlLimits {
  // "execute_system" waits this long for its program, then kills the
  // program's whole process group: one program that never ends must not
  // close the channel for good.
  std::chrono::milliseconds execute_system{std::chrono::seconds(120)};
};

// The two outbox tables' rows of the Backup database added up; nothing
// without a connection; a count that cannot be read counts as 0.
std::optional<std::int64_t> count_offline_queue_rows(fenlatch_core::db::Connection* conn);

// Runs the program (no shell; a bare name is looked up in PATH) with the
// arguments and answers as "execute_system" does. Blocks.
fenlatch_core::control::ControlResponse execute_system_command(const std::string& program,
                                                               const std::vector<std::string>& arguments,
                                                               std::chrono::milliseconds limit);

// Runs one authorised request's command to its end and gives the reply.
asio::awaitable<fenlatch_core::control::ControlResponse> handle_elevated_control_command(
    fenlatch_core::control::ControlRequest request, std::chrono::steady_clock::time_point started,
    fenlatch_core::bus::Client client, ControlLimits limits = {});

// The whole answer to one request payload: read, token check, command.
asio::awaitable<fenlatch_core::control::ControlResponse> answer_control_payload(
    std::string payload, std::chrono::steady_clock::time_point started, fenlatch_core::bus::Client client,
    ControlLimits limits);

// Logs the subscription and makes it; nothing (after an ERROR line) when the
// server refuses it. Made before its task starts, so that it stands once
// start-up is over.
std::optional<fenlatch_core::bus::Subscription> subscribe_gui_control(const fenlatch_core::bus::Client& client,
                                                                      const asio::any_io_executor& ex);

// Answers the subscription's requests one after the other until it ends; a
// request without a reply subject runs all the same.
asio::awaitable<void> serve_gui_control(fenlatch_core::bus::Subscription requests, fenlatch_core::bus::Client client,
                                        std::chrono::steady_clock::time_point started, ControlLimits limits);

}  // namespace rootsmith
