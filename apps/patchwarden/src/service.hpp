#pragma once
// The monitor and updater's spine: start-up, the tasks it starts, the update
// stream with its durable pull consumer, and the loop that hands each update
// message to the self-update.

#include <asio.hpp>
#include <cstdint>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/result.hpp"
#include "update.hpp"

namespace patchwarden {

inline constexpr const char* DISPLAY_NAME = "Monitor & Updater";
inline constexpr const char* UPDATE_STREAM_NAME = "MONITOR_UPDATER";
inline constexpr const char* UPDATE_CONSUMER_NAME = "monitor-updater-consumer";
inline constexpr std::int64_t MAX_UPDATE_DELIVERIES = 5;

// "apply.update" only; the rest is the server's default.
fenlatch_core::bus::StreamConfig update_stream_config();
// Durable, explicit acknowledgement, at most five deliveries, all subjects.
fenlatch_core::bus::ConsumerConfig update_consumer_config();

// The update stream and its consumer, as every start makes them; run again
// by the pull whenever the bus server is found without them.
asio::awaitable<fenlatch_core::Status> set_up_update_stream(fenlatch_core::bus::JetStream js);

// Handles the consumer's messages strictly one at a time until the pull
// ends; a pull error is logged and the next pull follows 2 s later.
asio::awaitable<void> run_update_consumer_loop(fenlatch_core::bus::PullConsumer& updates,
                                               fenlatch_core::bus::Client client, UpdateSettings settings);

// The whole program; an error ends it with status 1.
asio::awaitable<fenlatch_core::Status> run_monitor_updater();

}  // namespace patchwarden
