#pragma once
// The local bus server: its configuration text and file, where its program
// is found, and the private folder it keeps its JetStream store in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fenlatch_core/result.hpp"

namespace overseer {

inline constexpr std::uint16_t BUS_PORT = 34222;
inline constexpr std::uint16_t WEBSOCKET_PORT = 9224;
inline constexpr const char* BUS_URL = "nats://127.0.0.1:34222";
inline constexpr const char* BUS_CONFIG_FILE_NAME = "fenlatch_nats.conf";

// The optional link to a remote server, from "FENLATCH_NATS_LEAF_ENABLED",
// "FENLATCH_NATS_LEAF_URL" and "FENLATCH_NATS_LEAF_CREDS".
struct LeafSettings {
  bool enabled = false;
  std::string url;
  std::string credentials_path;
};
LeafSettings read_leaf_settings();

// What the leaf link may not carry, written into the remote's block. The
// link exists for the fleet's own traffic: out, this node's telemetry frames
// ("telemetry.node.<node_id>") and its disk history
// ("telemetry.node.disk_history"), the backup worker's copy of a cloud job's
// progress ("telemetry.backup.<node_id>") and the command stream's answers
// to the fleet (below); in, commands on "commands.node.<node_id>" and
// presence pings. Everything else the suite and the desktop app say on the
// bus (heartbeats, stop and restart signals, alerts, database writes,
// control channels, triggers, progress events, update commands, replies and
// the JetStream API) belongs to this node alone: without these lists one
// node's stop request, session write or heartbeat reaches every node.
//
// The server takes only deny lists in a remote's block, and the local
// clients share the global account (they are admitted by the token), so no
// allow list or account can stand in for them. The import list also reaches
// the hub, which then sends this node nothing on it, whatever this node's
// clients subscribe to. But once a local wildcard subscription covers one of
// its entries (">", "commands.node.>" or "telemetry.>", say; any client on
// the node may open one), the server also filters what this node sends with
// the import list, and keeps doing so after the subscription has closed,
// until the link is made again (measured with nats-server 2.9). So nothing
// that goes out may be denied in: the import list names only subjects that
// the export list denies too, or that no program sends to the hub ("deeper"
// frame and command subjects). Other nodes' progress copies and answers, and
// commands, are kept from this node by the hub, which gives each node's leaf
// user its own permissions (README, "The hub's permissions for each node");
// nothing of the suite listens to other nodes' ones. The "TELEMETRY"
// bucket's entries cross neither way (the hub refuses them anyway unless
// JetStream is extended to the leaf, and other nodes' entries must not land
// in this node's bucket). Commands name their node in one token; the link
// cannot tell this node's id from another's, so the backup worker's stream
// takes only this node's subject (which also keeps other nodes' commands
// from being sent here at all) and the worker refuses any other that
// reaches it.
//
// The fleet learns whether a command was stored or refused (the queue full)
// from the stream's answer, which goes out on the reply subject the
// publisher gave: one under "_FLEET_REPLY.<node_id>.". The link cannot tell
// this node's id from another's going out, so what a client on this node
// publishes there itself is turned aside by the server's mapping
// (FLEET_REPLY_MAPPING) to a subject that never leaves: only the server's
// own answers, which no mapping touches, reach the fleet. The rule names no
// id, so it holds for a node that has none yet and for one whose id changes
// while the server runs.
//
// Every subject the programs use is listed with its reach in
// fenlatch_core/subjects.hpp, and a test holds these lists to it.
inline constexpr const char* LEAF_DENY_IMPORTS[] = {
    "heartbeat.>",
    "system.shutdown_request",
    "system.restart_engines",
    "system.health_alert",
    "trigger.>",
    "daemon.>",
    "db.>",
    "apply.>",
    "telemetry.smartctl_diagnostics",
    "telemetry.node.*.>",
    "commands.node.*.>",
    "_FLEET_REPLY_LOCAL.>",
    "_INBOX.>",
    "$JS.>",
    "$KV.>",
};
inline constexpr const char* LEAF_DENY_EXPORTS[] = {
    "heartbeat.>",
    "system.shutdown_request",
    "system.restart_engines",
    "system.health_alert",
    "trigger.>",
    "daemon.>",
    "db.>",
    "apply.>",
    "telemetry.smartctl_diagnostics",
    "telemetry.node.*.>",
    "commands.>",
    "presence.>",
    "telemetry.watch.>",
    "telemetry.presence.>",
    "system.spectator.>",
    "_FLEET_REPLY_LOCAL.>",
    "_INBOX.>",
    "$JS.>",
    "$KV.>",
};

// Written with the leaf block: a reply to the fleet that a client on this
// node publishes goes to a subject that stays on the node.
inline constexpr const char* FLEET_REPLY_MAPPING = "mappings = {\n  \"_FLEET_REPLY.>\": \"_FLEET_REPLY_LOCAL.>\"\n}\n";

// The configuration text and the error lines for values that could not go
// into it.
struct BusConfig {
  std::string text;
  std::vector<std::string> errors;
  // Whether the text holds the leaf block, and its credentials line.
  bool leaf = false;
  bool leaf_authenticated = false;
};

// The base settings, the token's authorization block when the token is not
// empty, and the leaf block when the link is enabled with an address. A
// leaf address or credentials path that holds a quote, a backslash, a brace
// or a control character would change the file's meaning instead of naming a
// remote: such a value is left out and reported.
BusConfig build_bus_config(const std::string& token, const LeafSettings& leaf);

// The leaf address as the watchdog's log shows it: the password the leaf
// logs in with (the address's "user:password@") replaced by "xxxxx", as the
// server's own log does.
std::string leaf_url_for_log(const std::string& url);

// How the leaf logs in, as the watchdog's log says it (never with the
// password): "authenticated" with a credentials file (`credentials`: its
// line is in the configuration), which the server then uses; else
// "authenticated by user and password" with both in the address, "authenticated
// by token" with one name alone before its "@", "unauthenticated" without.
std::string leaf_login_for_log(const std::string& url, bool credentials);

// Replaces the file at `path` with `text`, readable by the owner alone.
fenlatch_core::Status write_bus_config(const std::filesystem::path& path, const std::string& text);

// What putting the configuration in place found and mended on the way.
struct BusConfigPlacement {
  // The file written; else why not.
  fenlatch_core::Status written;
  // The file's folder (the data folder) was gone and has been made again.
  bool folder_made = false;
  // What stood at the file's name and was no regular file (a folder, a link,
  // a pipe), left intact under this name beside it.
  std::optional<std::filesystem::path> moved_aside;
};

// The data folder's own modes (the databases' folder, shared with the
// administrators' group).
inline constexpr unsigned DATA_FOLDER_MODE = 0770;

// Puts the configuration at `path` in place: its folder made again (with
// DATA_FOLDER_MODE) when it is gone, whatever stands at its name that is not
// a regular file moved aside, intact, and the file then written by
// `write_bus_config`.
BusConfigPlacement place_bus_config(const std::filesystem::path& path, const std::string& text);

// Beside the Backup database; the bare file name when that has no folder.
std::filesystem::path bus_config_path();

// The store folder's modes: the watchdog's alone.
inline constexpr unsigned BUS_SERVER_TMP_DIR_MODE = 0700;

// The folder the server child gets as its temporary directory, where it
// keeps its JetStream store (pending database writes, triggers): under the
// data folder, owned by the watchdog and closed to other users, so that the
// store survives a reboot and nobody can plant it beforehand.
std::filesystem::path bus_server_tmp_dir();

// The bundled server in the installation tree around `program_dir`; else the
// one on PATH; else the last bundled candidate, whose start then fails.
std::filesystem::path find_bus_server(const std::filesystem::path& program_dir);

}  // namespace overseer
