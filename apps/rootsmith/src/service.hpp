#pragma once
// The elevated helper's spine: start-up, the tasks it starts, and the trigger
// stream whose stored "trigger.smartctl" messages each become one
// diagnostics run.

#include <asio.hpp>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/result.hpp"
#include "smartctl.hpp"

namespace rootsmith {

inline constexpr const char* TRIGGER_STREAM_NAME = "ELEVATED_HELPER";
inline constexpr const char* TRIGGER_CONSUMER_NAME = "elevated-helper-consumer";
// Log set-up and panic hook.
inline constexpr const char* DISPLAY_NAME = "Elevated Helper";
// Bus connector and shutdown listener.
inline constexpr const char* SERVICE_DISPLAY_NAME = "Elevated Helper Service";
inline constexpr const char* HEARTBEAT_ID = "elevated_helper";
inline constexpr std::int64_t MAX_TRIGGER_DELIVERIES = 5;

// "trigger.smartctl" only, file storage. An acknowledged trigger is removed
// (work-queue retention): nothing reads it again, and a trigger a minute
// would otherwise pile up on the disk for ever.
fenlatch_core::bus::StreamConfig trigger_stream_config();
// Durable, explicit acknowledgement, at most five deliveries, all subjects.
fenlatch_core::bus::ConsumerConfig trigger_consumer_config();

// The trigger stream and its consumer, as every start makes them; run again
// by the pull whenever the bus server is found without them. Triggers that a
// killed run left unacknowledged are handled at once.
asio::awaitable<fenlatch_core::Status> set_up_trigger_stream(fenlatch_core::bus::JetStream js);

// Handles the stream's messages one at a time until the pull ends: a
// "trigger.smartctl" message runs diagnostics to their end and is then
// acknowledged; any other subject is acknowledged unrun; a pull error is
// logged and the next pull follows 2 s later.
asio::awaitable<void> run_trigger_consumer_loop(fenlatch_core::bus::PullConsumer& triggers,
                                                fenlatch_core::bus::Client client, DiagnosticsLimits limits);

// The whole program; an error ends it with status 1.
asio::awaitable<fenlatch_core::Status> run_elevated_helper_service();

}  // namespace rootsmith
