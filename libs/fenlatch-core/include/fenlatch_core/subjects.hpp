#pragma once
// Every bus subject the suite's programs publish or subscribe to, in one
// place, with how far each may travel when the local bus is linked to a
// fleet's hub; and the subject matcher of the bus (tokens split by ".", "*"
// for one token, ">" for one or more trailing tokens). The programs name
// their subjects through these constants, so the leaf link's deny lists can
// be checked against what is really said on the bus.

#include <string>
#include <string_view>
#include <vector>

namespace fenlatch_core::subjects {

inline constexpr const char* HEARTBEAT_PREFIX = "heartbeat.";
inline constexpr const char* HEARTBEATS = "heartbeat.*";
inline constexpr const char* SHUTDOWN_REQUEST = "system.shutdown_request";
inline constexpr const char* RESTART_ENGINES = "system.restart_engines";
inline constexpr const char* HEALTH_ALERT = "system.health_alert";
inline constexpr const char* BACKUP_TRIGGER = "trigger.backup";
inline constexpr const char* SMARTCTL_TRIGGER = "trigger.smartctl";
inline constexpr const char* BACKUP_CONTROL = "daemon.backup.control";
inline constexpr const char* ELEVATED_CONTROL = "daemon.elevated.control";
inline constexpr const char* PROGRESS_EVENTS = "daemon.progress.events";
inline constexpr const char* DB_WRITE_BACKUP = "db.write.backup";
inline constexpr const char* DB_WRITE_TELEMETRY = "db.write.telemetry";
inline constexpr const char* DB_WRITE_DEAD_LETTERS = "db.write.dlq";
inline constexpr const char* UPDATE_APPLY = "apply.update";
inline constexpr const char* SMARTCTL_REPORT = "telemetry.smartctl_diagnostics";
// A node's telemetry frames: the prefix and the node id.
inline constexpr const char* NODE_FRAME_PREFIX = "telemetry.node.";
inline constexpr const char* DISK_HISTORY = "telemetry.node.disk_history";
// The backup worker's copy of a cloud job's progress: the prefix and the
// node id.
inline constexpr const char* BACKUP_PROGRESS_COPY_PREFIX = "telemetry.backup.";
// Commands for one node: the prefix and the node id.
inline constexpr const char* NODE_COMMAND_PREFIX = "commands.node.";
// The subjects a viewer may ping to say it watches, in the order the
// telemetry agent subscribes to them.
inline constexpr const char* PRESENCE_SUBJECTS[] = {"presence.telemetry.>", "presence.telemetry.*", "presence.>",
                                                     "telemetry.watch.>",    "telemetry.presence.>",
                                                     "system.spectator.>"};
// Replies to the fleet: a publisher on the fleet's hub that wants to be told
// whether a node's command stream stored its command or refused it gives a
// reply subject under FLEET_REPLY_PREFIX followed by the node's id (the
// node's bus server answers there); FLEET_REPLIES stands for all of them.
// What a client on the node itself publishes there is turned aside to
// FLEET_REPLIES_TURNED_ASIDE, which never leaves the node: only the node's
// bus server answers the fleet.
inline constexpr const char* FLEET_REPLY_PREFIX = "_FLEET_REPLY.";
inline constexpr const char* FLEET_REPLIES = "_FLEET_REPLY.>";
inline constexpr const char* FLEET_REPLIES_TURNED_ASIDE = "_FLEET_REPLY_LOCAL.>";
// Replies to requests, and what the JetStream and key-value clients say.
inline constexpr const char* REPLY_INBOXES = "_INBOX.>";
inline constexpr const char* JETSTREAM_API = "$JS.API.>";
inline constexpr const char* JETSTREAM_ACKS = "$JS.ACK.>";
inline constexpr const char* KEY_VALUE_ENTRIES = "$KV.>";

// How far a subject may travel over the link to the fleet's hub.
enum class Reach {
  // This node's own: it neither leaves the node nor comes in from the fleet.
  Local,
  // Goes out to the hub, and is never denied inward: once a local wildcard listener covers a
  // subject denied inward, the bus server holds back what this node sends on it too. Other
  // nodes' messages on it are kept from this node by the hub's permissions for the node, and
  // nothing of the suite listens to them.
  ToFleet,
  // Comes in from the hub (the cloud's side); never goes out.
  FromFleet,
};

struct BusSubject {
  // The subject, or the filter a program subscribes with; a subject that
  // ends in a node id is given with "*" in its place.
  std::string filter;
  Reach reach;
};

// Every subject above with its reach.
const std::vector<BusSubject>& catalogue();

// Whether the subject `subject` (literal tokens; a "*" or ">" in it is taken
// literally, as the server takes a published subject) matches `filter`.
bool matches(std::string_view filter, std::string_view subject);
// Whether every subject `inner` matches also matches `outer`.
bool covers(std::string_view outer, std::string_view inner);
// Whether some subject matches both filters.
bool overlap(std::string_view a, std::string_view b);

}  // namespace fenlatch_core::subjects
